"""Audio other than PCM WAV for sonoweave-convert, through the optional soundfile package.

FLAC, Ogg (Vorbis, Opus), MP3, AIFF, AU, Wave64, CAF and NIST SPHERE, and WAV files
whose samples are not PCM or float (mu-law, A-law, ADPCM), are decoded to int16 by
libsndfile a block at a time and handed to convert() as a stream of 16-bit PCM with the
format of a WavInput, so memory stays flat as it does for a WAV. The container is
told by the file's first bytes, never by its name. The length is what the decoder
delivers up to the end of the file; where that falls short of what the file declares,
or the file ends mid-stream, the input is cut short (see DecodedInput.problem). PCM and
float WAV stays on the package's own reader, which streams from pipes and carries
metadata. FLAC output is sinks.FlacSink.
"""

from __future__ import annotations

import importlib
import os
import struct
import sys
import tempfile
from collections.abc import Callable, Generator
from contextlib import contextmanager
from types import ModuleType
from typing import Any, Literal

from .lengths import MPEG_SLACK_FRAMES, mpeg_frames, mpeg_length_stated, ogg_ended
from .samples import Dtype
from .wav import WavError, WavInput

# Suffixes of the files a directory run converts (compared in lower case). Which reader
# takes a file is decided by its content; these only pick what to try.
WAV_SUFFIXES = frozenset({".wav", ".wave", ".bwf", ".rf64"})
DECODED_SUFFIXES = frozenset(
    {".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc", ".au", ".snd", ".w64", ".caf", ".sph"}
)
AUDIO_SUFFIXES = DECODED_SUFFIXES | WAV_SUFFIXES
# Audio suffixes whose format this tool does not write: an output named so is refused.
UNWRITTEN_SUFFIXES = AUDIO_SUFFIXES - WAV_SUFFIXES - {".flac"}

OutputFormat = Literal["wav", "flac"]

# The formats extra is soundfile alone: naming the package works from a clone and a wheel alike.
EXTRA_HINT = "pip install soundfile"
FLAC_MAX_CHANNELS = 8
FLAC_MAX_RATE = 655350  # the largest rate a FLAC STREAMINFO block states exactly
READ_FRAMES = 1 << 16  # frames decoded at once, at most
MAX_DECODER_LINES = 5  # a decoder's messages kept per file; the rest are counted

# Tags libsndfile reads, as the LIST/INFO chunk ids a WAV carries them in.
_INFO_IDS = {
    "title": b"INAM",
    "artist": b"IART",
    "album": b"IPRD",
    "tracknumber": b"ITRK",
    "genre": b"IGNR",
    "date": b"ICRD",
    "comment": b"ICMT",
    "copyright": b"ICOP",
    "software": b"ISFT",
}
MAX_TAG_BYTES = 1 << 16  # a longer tag is not carried over


def is_wav(head: bytes) -> bool:
    """Whether a file that begins with `head` (12 bytes or more) is a RIFF or RF64 WAV."""
    return head[:4] in (b"RIFF", b"RF64", b"BW64") and head[8:12] == b"WAVE"


def soundfile_module(what: str) -> ModuleType:
    """The soundfile module, or a WavError that names the extra that brings it."""
    try:
        return importlib.import_module("soundfile")
    except (ImportError, OSError):  # OSError: the package is there, its libsndfile is not
        raise WavError(f"{what} needs the formats extra: {EXTRA_HINT}") from None


def available() -> bool:
    """Whether soundfile (and its libsndfile) can be imported."""
    try:
        soundfile_module("")
    except WavError:
        return False
    return True


def preload() -> None:
    """Imports soundfile (and numpy beneath it) now, if it is there: a parent that forks
    workers then imports it once for all of them."""
    available()


def sniffed_kind(head: bytes) -> str | None:
    """What a file beginning with `head` (its first 12 bytes) is, by its magic, if known."""
    for magic, name in (
        (b"fLaC", "FLAC"),
        (b"OggS", "Ogg"),
        (b"ID3", "MP3"),
        (b"caff", "CAF"),
        (b".snd", "AU"),
        (b"NIST_1A", "SPHERE"),
        (b"riff\x2e\x91\xcf\x11", "Wave64"),
    ):
        if head.startswith(magic):
            return name
    if head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
        return "AIFF"
    if is_wav(head):
        return "WAV"
    if len(head) > 1 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0 and head[1] & 0x06:
        return "MP3"  # an MPEG audio frame: 11 sync bits, a version, a layer other than 0
    return None


def format_name(path: str, head: bytes) -> str:
    """What a file not read as PCM WAV is, for messages: by its first bytes, else its suffix."""
    kind = sniffed_kind(head)
    if kind is not None:
        return kind
    suffix = os.path.splitext(path)[1].lower()
    return {".mp3": "MP3", ".opus": "Opus", ".au": "AU", ".w64": "Wave64", ".sph": "SPHERE"}.get(
        suffix, suffix.lstrip(".").upper() or "audio"
    )


class _Stderr:
    """What the decoder libraries print on standard error, caught while they run: libmpg123
    writes its notes to file descriptor 2 and names no file. Each caught line becomes a
    warning that names the file. One file per process, reused."""

    _file: Any = None

    @classmethod
    @contextmanager
    def caught(cls, name: str, lines: list[str], counts: list[int]) -> Generator[None]:
        if cls._file is None:
            cls._file = tempfile.TemporaryFile()
        try:
            sys.stderr.flush()
            saved = os.dup(2)
        except (OSError, ValueError, AttributeError):
            yield
            return
        os.dup2(cls._file.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            f = cls._file
            if f.tell():
                f.seek(0)
                text = f.read().decode("utf-8", "replace")
                f.seek(0)
                f.truncate()
                for line in text.splitlines():
                    line = line.strip()
                    if not line:
                        continue
                    counts[0] += 1
                    if len(lines) < MAX_DECODER_LINES:
                        lines.append(f"{name}: decoder: {line}")


class DecodedInput:
    """The int16 frames of a file libsndfile decodes, read like a stream of 16-bit PCM:
    each read returns whole frames, at least one, until the decoder has no more. A
    decoding error ends the stream where it happened: problem() then says so."""

    def __init__(self, sound: Any, path: str, name: str, kind: str, messages: list[str], count: list[int]) -> None:
        self._sound = sound
        self._path = path
        self._name = name
        self._kind = kind
        self._frame = 2 * int(sound.channels)
        self._declared = int(sound.frames)
        self.frames = 0  # decoded so far
        self._error: str | None = None
        self._ended = False
        self._messages = messages  # the decoder's messages about this file, the first few
        self._message_count = count  # [how many there were]
        self._read_into = _frames_reader(sound)

    def read(self, n: int = -1) -> bytes | bytearray:
        if self._ended:
            return b""
        frames = READ_FRAMES if n < 0 else max(1, min(READ_FRAMES, n // self._frame))
        buffer = bytearray(frames * self._frame)
        if self._kind == "MP3":  # libmpg123 prints its notes; the other decoders do not
            with _Stderr.caught(self._name, self._messages, self._message_count):
                got, error = self._read_into(buffer)
        else:
            got, error = self._read_into(buffer)
        if error is not None:
            self._error = f"cannot decode after {self.frames + got} frames: {error.strip()}"
            self._ended = True
        if got <= 0:
            self._ended = True
            return b""
        self.frames += got
        if got < frames:
            del buffer[got * self._frame :]
        return buffer

    read1 = read

    def problem(self) -> str | None:
        """Why the audio decoded falls short of the file, once it has all been read: a
        decoding error, fewer frames than the file declares, an Ogg stream without its
        last page, or an MP3 whose MPEG frames hold more than the decoder delivered."""
        if self._error is None and not self._ended and self.read(self._frame):
            # libsndfile stops at the length it declares; a decoder that did not would be cut here.
            return f"{self._name}: decodes past the {self._declared} frames it declares; the rest is not converted"
        if self._error is not None:
            return f"{self._name}: {self._error}"
        if self.frames < self._declared:
            return f"{self._name}: audio ends after {self.frames} of the {self._declared} frames it declares"
        if self._kind == "Ogg" and not ogg_ended(self._path):
            return f"{self._name}: the Ogg stream is cut short (no end-of-stream page)"
        if self._kind == "MP3" and not mpeg_length_stated(self._path):
            held = mpeg_frames(self._path)
            if held is not None and held > self.frames + MPEG_SLACK_FRAMES:
                return (
                    f"{self._name}: the decoder delivers {self.frames} frames but its MPEG frames hold "
                    f"about {held}: its length is misjudged (a VBR file without a Xing or Info frame)"
                )
        return None

    def warnings(self) -> list[str]:
        """The decoder's own messages about this file, as warnings naming it."""
        more = self._message_count[0] - len(self._messages)
        if more > 0:
            return [*self._messages, f"{self._name}: decoder: {more} more messages"]
        return list(self._messages)

    def close(self) -> None:
        self._sound.close()


def _frames_reader(sound: Any) -> Callable[[bytearray], tuple[int, str | None]]:
    """A function that decodes int16 frames into a buffer: (frames decoded, error).

    libsndfile's own sf_readf_short where soundfile exposes it: soundfile's reads seek to
    where they ended after every block, and a seek in an MP3 repositions its decoder,
    which then misses samples at every block's end. It also keeps the frames decoded
    before an error, which soundfile drops."""
    module = sys.modules.get(type(sound).__module__)
    lib, ffi, handle = (getattr(module, "_snd", None), getattr(module, "_ffi", None), getattr(sound, "_file", None))
    frame = 2 * int(sound.channels)
    if lib is None or ffi is None or handle is None:

        def by_soundfile(buffer: bytearray) -> tuple[int, str | None]:
            try:
                return int(sound.buffer_read_into(buffer, dtype="int16")), None
            except Exception as e:  # libsndfile's errors, and soundfile's own checks
                return 0, getattr(e, "error_string", None) or str(e) or type(e).__name__

        return by_soundfile

    def by_libsndfile(buffer: bytearray) -> tuple[int, str | None]:
        got = int(lib.sf_readf_short(handle, ffi.from_buffer(buffer), len(buffer) // frame))
        if lib.sf_error(handle):
            return max(got, 0), ffi.string(lib.sf_strerror(handle)).decode("utf-8", "replace")
        return got, None

    return by_libsndfile


def open_decoded(path: str, name: str, head: bytes) -> tuple[DecodedInput, WavInput]:
    """Opens a file through libsndfile; its stream of int16 frames and their format."""
    kind = format_name(path, head)
    soundfile = soundfile_module(f"{name}: reading {kind}")
    messages: list[str] = []
    count = [0]
    try:
        with _Stderr.caught(name, messages, count):
            sound = soundfile.SoundFile(path)
    except FileNotFoundError as e:
        raise WavError(f"cannot open {name}: {e.strerror}") from None
    except Exception as e:  # libsndfile's errors, and soundfile's own checks
        reason = getattr(e, "error_string", None) or str(e) or type(e).__name__
        raise WavError(f"{name}: cannot decode as {kind}: {reason.strip()}") from None
    try:
        channels, rate, frames = int(sound.channels), int(sound.samplerate), int(sound.frames)
        if channels <= 0 or rate <= 0 or frames < 0 or channels > 0xFFFF:
            raise WavError(f"{name}: cannot decode: {channels} channels at {rate} Hz")
        info = _info_chunk(sound)
    except BaseException:
        sound.close()
        raise
    wav = WavInput(channels, rate, 16, False, frames * 2 * channels, [info] if info else [])
    return DecodedInput(sound, path, name, kind, messages, count), wav


def _info_chunk(sound: Any) -> bytes:
    """The file's tags as one LIST/INFO chunk, empty when it has none."""
    body = b""
    for key, chunk_id in _INFO_IDS.items():
        text = getattr(sound, key, "") or ""
        value = text.encode("utf-8", "replace")[:MAX_TAG_BYTES] + b"\0"
        if len(value) > 1:
            body += chunk_id + struct.pack("<I", len(value)) + value + b"\0" * (len(value) & 1)
    if not body:
        return b""
    return b"LIST" + struct.pack("<I", 4 + len(body)) + b"INFO" + body


def check_flac_output(rate: int, channels: int, dtype: Dtype, output: str) -> None:
    """Refuses what a FLAC file cannot hold, and a FLAC output with no file behind it."""
    soundfile_module("writing FLAC")
    if dtype != "i16":
        raise WavError("FLAC holds integer samples: --dtype f32 needs a WAV output")
    if channels > FLAC_MAX_CHANNELS:
        raise WavError(f"FLAC holds at most {FLAC_MAX_CHANNELS} channels, not {channels}")
    if rate > FLAC_MAX_RATE:
        raise WavError(f"FLAC holds rates up to {FLAC_MAX_RATE} Hz, not {rate}")
    if output == "-":
        raise WavError("FLAC output needs a file: its header is written last")


