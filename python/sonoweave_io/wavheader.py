"""The header of a WAV this package writes: RIFF, or RF64 past 4 GiB, with fmt, fact and
the LIST/INFO chunks carried over."""

from __future__ import annotations

import struct

from .samples import Dtype
from .wav import (
    DS64_FIXED_BYTES,
    SUBTYPE_GUID_TAIL,
    WAVE_FORMAT_EXTENSIBLE,
    WAVE_FORMAT_IEEE_FLOAT,
    WAVE_FORMAT_PCM,
    WavError,
)

# Speaker positions (dwChannelMask) of the usual layouts; other counts take the lowest bits.
_CHANNEL_MASKS = {1: 0x4, 2: 0x3, 3: 0x7, 4: 0x33, 5: 0x37, 6: 0x3F, 7: 0x13F, 8: 0x63F}


def sample_bytes(dtype: Dtype) -> int:
    return 2 if dtype == "i16" else 4


def check_output_format(rate: int, channels: int, dtype: Dtype) -> None:
    """Refuses a format whose fields do not fit a WAV header."""
    block = channels * sample_bytes(dtype)
    if block > 0xFFFF:
        raise WavError(f"{channels} channels of {dtype} do not fit a WAV frame")
    if rate * block > 0xFFFFFFFF:
        raise WavError(f"{rate} Hz with {channels} channels of {dtype} exceeds a WAV byte rate")


def channel_mask(channels: int) -> int:
    if channels in _CHANNEL_MASKS:
        return _CHANNEL_MASKS[channels]
    return (1 << channels) - 1 if channels <= 18 else 0  # 18 named positions; beyond: none


# The largest RIFF size a RIFF header holds; a larger file is written as RF64.
RIFF_LIMIT = 0xFFFFFFFF
# A size field whose value is not known: the header went out before the end of its stream,
# or, in RF64, the real size is in the ds64 chunk.
UNKNOWN_SIZE = 0xFFFFFFFF
WIDE_BYTES = 8 + DS64_FIXED_BYTES  # the ds64 chunk, or the JUNK chunk that holds its place


def _format_chunks(rate: int, channels: int, dtype: Dtype, fact_frames: int) -> bytes:
    """The fmt chunk, and for f32 the fact chunk with `fact_frames` (32 bits)."""
    block = channels * sample_bytes(dtype)
    bits = 8 * sample_bytes(dtype)
    tag = WAVE_FORMAT_PCM if dtype == "i16" else WAVE_FORMAT_IEEE_FLOAT
    if dtype == "i16" and channels <= 2:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    else:
        fmt = struct.pack(
            "<HHIIHHHHI",
            WAVE_FORMAT_EXTENSIBLE,
            channels,
            rate,
            rate * block,
            block,
            bits,
            22,
            bits,
            channel_mask(channels),
        )
        fmt += struct.pack("<H", tag) + SUBTYPE_GUID_TAIL
    fact = b"" if dtype == "i16" else b"fact" + struct.pack("<II", 4, fact_frames)
    return b"fmt " + struct.pack("<I", len(fmt)) + fmt + fact


def riff_size(
    channels: int, dtype: Dtype, frames: int, info: bytes = b"", trailing: int = 0, wide: bool = False
) -> int:
    """The RIFF size (the file's length less 8) of the WAV that wav_header() begins."""
    chunks = len(_format_chunks(1, channels, dtype, 0)) + len(info) + (WIDE_BYTES if wide else 0)
    return 4 + chunks + 8 + frames * channels * sample_bytes(dtype) + trailing


def exceeds_riff(
    channels: int, dtype: Dtype, frames: int, info: bytes = b"", trailing: int = 0
) -> bool:
    """Whether a plain RIFF header cannot hold these sizes, so the file must be RF64."""
    return riff_size(channels, dtype, frames, info, trailing) > RIFF_LIMIT


def wav_header(
    rate: int,
    channels: int,
    dtype: Dtype,
    frames: int | None,
    info: bytes = b"",
    trailing: int = 0,
    wide: bool = False,
) -> bytes:
    """The header for `frames` frames, up to the data chunk's size field.

    i16 on one or two channels is plain PCM; more channels, or f32, is WAVE_FORMAT_EXTENSIBLE
    with a channel mask, and f32 has a fact chunk. `info` (whole chunks) goes before the data;
    `trailing` counts the bytes of chunks written after the data.

    `frames` None is a stream of unknown length: both sizes (and the fact count) are
    UNKNOWN_SIZE. `wide` puts a 36-byte chunk before fmt: ds64, making the file RF64, when
    the RIFF size exceeds RIFF_LIMIT, and otherwise a JUNK chunk that keeps its place, so
    that a header rewritten with other sizes has the same length. Without `wide`, a RIFF
    size over RIFF_LIMIT is a WavError.
    """
    if frames is None:
        return (
            b"RIFF"
            + struct.pack("<I", UNKNOWN_SIZE)
            + b"WAVE"
            + _format_chunks(rate, channels, dtype, UNKNOWN_SIZE)
            + info
            + b"data"
            + struct.pack("<I", UNKNOWN_SIZE)
        )
    data_bytes = frames * channels * sample_bytes(dtype)
    size = riff_size(channels, dtype, frames, info, trailing, wide)
    if size <= RIFF_LIMIT:
        chunks = _format_chunks(rate, channels, dtype, frames)
        junk = b"JUNK" + struct.pack("<I", DS64_FIXED_BYTES) + bytes(DS64_FIXED_BYTES) if wide else b""
        return (
            b"RIFF"
            + struct.pack("<I", size)
            + b"WAVE"
            + junk
            + chunks
            + info
            + b"data"
            + struct.pack("<I", data_bytes)
        )
    if not wide:
        raise WavError("output exceeds the 4 GiB size limit of a WAV file")
    if size > 0xFFFFFFFFFFFFFFFF:
        raise WavError("output exceeds the 16 EiB size limit of an RF64 file")
    ds64 = b"ds64" + struct.pack("<IQQQI", DS64_FIXED_BYTES, size, data_bytes, frames, 0)
    chunks = _format_chunks(rate, channels, dtype, min(frames, UNKNOWN_SIZE))
    return (
        b"RF64"
        + struct.pack("<I", UNKNOWN_SIZE)
        + b"WAVE"
        + ds64
        + chunks
        + info
        + b"data"
        + struct.pack("<I", UNKNOWN_SIZE)
    )
