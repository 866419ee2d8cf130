"""What a compressed file holds by its own structure, to check a decoder's length against:
libsndfile delivers what it takes the length to be, which for an MP3 may be an estimate."""

from __future__ import annotations

import os

# An MP3's decoded length may fall short of its MPEG frames' by the encoder's delay and
# padding, and by a Xing or Info frame that holds no audio: a few frames of 1152 samples.
MPEG_SLACK_FRAMES = 8 * 1152
_MPEG_BITRATES = {  # kbit/s by (MPEG-1?, layer), index 1..14
    (True, 1): (32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448),
    (True, 2): (32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384),
    (True, 3): (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
    (False, 1): (32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256),
    (False, 2): (8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160),
}
_MPEG_RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}


def _first_frame(data: bytes) -> int:
    """Where the first MPEG frame of an MP3's bytes begins: past an ID3v2 tag and padding."""
    at = 0
    if data[:3] == b"ID3" and len(data) >= 10:
        size = (data[6] & 127) << 21 | (data[7] & 127) << 14 | (data[8] & 127) << 7 | data[9] & 127
        at = 10 + size + (10 if data[5] & 0x10 else 0)
    while at + 4 <= len(data) and not (data[at] == 0xFF and data[at + 1] & 0xE0 == 0xE0):
        at += 1
    return at


def mpeg_length_stated(path: str) -> bool:
    """Whether an MP3's first frame states the stream's length (a Xing, Info or VBRI
    header), which libsndfile then takes rather than estimating it."""
    try:
        with open(path, "rb") as f:
            head = f.read(10)
            if head[:3] == b"ID3" and len(head) == 10:
                size = (head[6] & 127) << 21 | (head[7] & 127) << 14 | (head[8] & 127) << 7 | head[9] & 127
                f.seek(10 + size + (10 if head[5] & 0x10 else 0))
                head = b""
            data = head + f.read(4096)
    except OSError:
        return False
    at = _first_frame(data)
    frame = data[at : at + 200]
    return any(tag in frame for tag in (b"Xing", b"Info", b"VBRI"))


def mpeg_frames(path: str) -> int | None:
    """The samples per channel that an MP3's chain of MPEG frames holds, by their headers
    alone (from the first frame to the first break in the chain); None if it has none."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    at = _first_frame(data)
    samples = 0
    while at + 4 <= len(data):
        b1, b2 = data[at + 1], data[at + 2]
        if data[at] != 0xFF or b1 & 0xE0 != 0xE0:
            break
        version, layer, index, rate_index = b1 >> 3 & 3, 4 - (b1 >> 1 & 3), b2 >> 4, b2 >> 2 & 3
        if version == 1 or layer == 4 or not 1 <= index <= 14 or rate_index == 3:
            break
        mpeg1 = version == 3
        bitrate = _MPEG_BITRATES[(mpeg1, 1 if layer == 1 else 2 if not mpeg1 else layer)][index - 1] * 1000
        rate = _MPEG_RATES[version][rate_index]
        pad = b2 >> 1 & 1
        if layer == 1:
            length, per_frame = (12 * bitrate // rate + pad) * 4, 384
        elif layer == 3 and not mpeg1:
            length, per_frame = 72 * bitrate // rate + pad, 576
        else:
            length, per_frame = 144 * bitrate // rate + pad, 1152
        if at + length > len(data):
            break  # a frame cut short holds nothing whole
        samples += per_frame
        at += length
    return samples or None


def ogg_ended(path: str) -> bool:
    """Whether an Ogg file ends with a whole page that closes its stream (the
    end-of-stream flag): a file cut short ends mid-page or on a page without it."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(max(0, size - 65536 - 282))  # the largest page: 27 + 255 + 255 * 255 bytes
            tail = f.read()
    except OSError:
        return True  # not ours to say: reading it failed elsewhere
    at = tail.rfind(b"OggS")
    while at >= 0:
        if at + 27 <= len(tail):
            segments = tail[at + 26]
            body = sum(tail[at + 27 : at + 27 + segments])
            if at + 27 + segments + body == len(tail):
                return bool(tail[at + 5] & 0x04)
        at = tail.rfind(b"OggS", 0, at)
    return False
