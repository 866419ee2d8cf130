"""When a directory run may skip a file: its output is whole, in the run's format, and
made from the input as it is now.

An output is written with its input's modification time (stamp()); it is skipped only when:
- it is a regular file (a link is replaced, never read through) whose modification
  time equals that stamp, to the nanosecond: an input replaced by an older file
  (`cp -p`, `rsync -t`, `tar x`) or a newer one is converted again, and so is one
  converted from another channel;
- its header states the run's rate, channel count and sample format, in the run's
  container;
- it is whole: a WAV's RIFF (or RF64) size matches its length and holds its data chunk;
  a FLAC decodes up to the last frame its STREAMINFO block counts.
"""

from __future__ import annotations

import importlib
import os
import stat
import struct
from typing import BinaryIO

from .outputs import Folder
from .samples import Dtype
from .wav import WAVE_FORMAT_EXTENSIBLE, WAVE_FORMAT_IEEE_FLOAT, WAVE_FORMAT_PCM

MAX_CHUNKS = 64  # chunks read before the data chunk of an output; ours have four at most


def stamp(source: os.stat_result, channel: int | None) -> int:
    """The modification time of an output made from the input `source` describes: the
    input's, and 1 ns more for each channel number taken by --channel, which no header
    states. A file system whose clock is coarser loses the nanoseconds: its outputs are
    then converted again, never passed over wrongly."""
    return source.st_mtime_ns + (channel or 0)


def up_to_date(
    folder: Folder,
    name: str,
    mtime_ns: int,
    rate: int,
    channels: int,
    dtype: Dtype,
    container: str,
) -> bool:
    """Whether the output `name` in `folder` was made by a run like this one from the
    input whose stamp() is `mtime_ns`."""
    st = folder.lstat(name)
    if st is None or not stat.S_ISREG(st.st_mode) or st.st_mtime_ns != mtime_ns:
        return False
    try:
        with folder.open_read(name) as f:
            if container == "flac":
                return _flac_matches(f, rate, channels)
            return _wav_matches(f, st.st_size, rate, channels, dtype)
    except (OSError, ValueError, struct.error):
        return False


def _wav_matches(f: BinaryIO, size: int, rate: int, channels: int, dtype: Dtype) -> bool:
    head = f.read(12)
    if len(head) < 12 or head[:4] not in (b"RIFF", b"RF64") or head[8:12] != b"WAVE":
        return False
    riff_size = int.from_bytes(head[4:8], "little")
    wide_data: int | None = None
    fmt: bytes | None = None
    at = 12
    for _ in range(MAX_CHUNKS):
        f.seek(at)
        chunk = f.read(8)
        if len(chunk) < 8:
            return False
        chunk_id, chunk_size = chunk[:4], int.from_bytes(chunk[4:8], "little")
        if chunk_id == b"ds64" and head[:4] == b"RF64":
            body = f.read(16)
            riff_size, wide_data = struct.unpack("<QQ", body)
        elif chunk_id == b"fmt ":
            fmt = f.read(min(chunk_size, 40))
        elif chunk_id == b"data":
            if wide_data is not None and chunk_size == 0xFFFFFFFF:
                chunk_size = wide_data
            return (
                riff_size + 8 == size
                and fmt is not None
                and at + 8 + chunk_size <= size
                and _fmt_matches(fmt, rate, channels, dtype, chunk_size)
            )
        at += 8 + chunk_size + (chunk_size & 1)
    return False


def _fmt_matches(fmt: bytes, rate: int, channels: int, dtype: Dtype, data_size: int) -> bool:
    if len(fmt) < 16:
        return False
    tag, fmt_channels, fmt_rate, _, block, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == WAVE_FORMAT_EXTENSIBLE and len(fmt) >= 26:
        tag = int.from_bytes(fmt[24:26], "little")
    want = (WAVE_FORMAT_PCM, 16) if dtype == "i16" else (WAVE_FORMAT_IEEE_FLOAT, 32)
    return (
        (tag, bits) == want
        and (fmt_channels, fmt_rate) == (channels, rate)
        and block == channels * bits // 8
        and data_size % block == 0
    )


def _flac_matches(f: BinaryIO, rate: int, channels: int) -> bool:
    """The STREAMINFO block's format, and its last counted frame decodes."""
    try:
        soundfile = importlib.import_module("soundfile")
    except (ImportError, OSError):
        return False
    try:
        with soundfile.SoundFile(f) as sound:
            if (sound.format, sound.subtype, sound.samplerate, sound.channels) != ("FLAC", "PCM_16", rate, channels):
                return False
            frames = int(sound.frames)
            if frames <= 0:
                return False
            sound.seek(frames - 1)
            return int(sound.buffer_read_into(bytearray(2 * channels), dtype="int16")) == 1
    except Exception:  # libsndfile's errors on a damaged file: not whole
        return False
