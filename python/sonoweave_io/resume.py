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
from typing import BinaryIO

from .outputs import Folder
from .samples import Dtype
from .wav import WavError, read_header


def stamp(source: os.stat_result, channel: int | None) -> int:
    """The modification time of an output made from the input `source` describes: the
    input's, and 1 us more for each channel number taken by --channel, which no header
    states (NTFS keeps 100 ns, most others 1 ns). A file system whose clock is coarser
    loses the microseconds: its outputs are then converted again, never passed over
    wrongly."""
    return source.st_mtime_ns + (channel or 0) * 1000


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
    except (OSError, ValueError):
        return False


def _wav_matches(f: BinaryIO, size: int, rate: int, channels: int, dtype: Dtype) -> bool:
    """The header's format, and its sizes against the file's length."""
    try:
        wav = read_header(f, "output")
    except WavError:
        return False
    data_at = f.tell()
    return (
        (wav.bits, wav.floating) == ((16, False) if dtype == "i16" else (32, True))
        and (wav.channels, wav.rate) == (channels, rate)
        and wav.riff_size is not None
        and wav.riff_size + 8 == size
        and wav.data_bytes is not None
        and wav.data_bytes % wav.block_align == 0
        and data_at + wav.data_bytes <= size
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
