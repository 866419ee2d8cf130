"""Samples of every WAV encoding the package reads, as the int16 the converter takes:
rounded to the nearest (ties to even) and clipped, NaN as 0. Pure Python, or numpy where
it is installed and pays for its import; both give the same bytes."""

from __future__ import annotations

import array
import functools
import importlib
import os
import struct
import sys
from typing import Literal

Dtype = Literal["i16", "f32"]  # the samples of an output: 16-bit PCM or 32-bit float

# Float and wide integer samples go through numpy, where it is installed, for an input this
# long (its declared size, or what was converted so far where that is unknown): shorter ones
# convert in pure Python, the same bytes, in less time than importing numpy takes
# (benchmarks/cli_input.py, "where numpy pays").
NUMPY_MIN_FLOAT_SAMPLES = 2_000_000
NUMPY_MIN_WIDE_SAMPLES = 10_000_000
# Samples converted at once: few enough that each buffer of a conversion stays below the
# allocator's mmap threshold and is reused, not mapped afresh and faulted in page by page
# for every chunk (benchmarks/cli_input.py, the one-minute table).
BLOCK_SAMPLES = 1 << 13
FLIP_SIGN = bytes(b ^ 0x80 for b in range(256))


# A process that converts many files (a directory run) pays for importing numpy once, not
# per file: set by that run, numpy then converts every float and wide integer input.
numpy_for_any_length = False


def numpy_pays(floating: bool, samples: int) -> bool:
    """Whether numpy converts an input of this many float or wide integer samples: one long
    enough to repay the import, where numpy is installed. SONOWEAVE_CLI_NUMPY=0 turns it
    off, =1 on at any length (where it is installed)."""
    setting = os.environ.get("SONOWEAVE_CLI_NUMPY")
    least = NUMPY_MIN_FLOAT_SAMPLES if floating else NUMPY_MIN_WIDE_SAMPLES
    if numpy_for_any_length:
        least = 0
    if setting == "0" or (setting != "1" and samples < least):
        return False
    return _numpy_installed()


@functools.cache
def _numpy_installed() -> bool:
    """Whether numpy imports: tried once, and only for an input that would use it."""
    try:
        importlib.import_module("numpy")
    except ImportError:
        return False
    return True


# For -1 <= v <= 32767/32768, the double v + _ROUND_BIAS holds k = 32768 v rounded to an
# integer (ties to even) in the low 16 bits of its mantissa, as a two's complement int16:
# the bias puts the double's last place at 2**-15 and its mantissa at 2**51 + k.
_ROUND_BIAS = 1.5 * 2.0**37
_FLOAT_TOP = 32767 / 32768  # this and above clip to 32767; -1.0 and below to -32768


def float_to_int16(data: bytes, width: int) -> bytes:
    """Little-endian floats of `width` bytes (4 or 8) to int16: scaled by 32768, rounded to
    nearest (ties to even) and clipped; NaN is 0. One float addition a sample, no call."""
    samples = array.array("f" if width == 4 else "d", data)
    if sys.byteorder == "big":
        samples.byteswap()
    bias, top = _ROUND_BIAS, _FLOAT_TOP
    # NaN fails every comparison and takes the bias alone: 0.
    biased = [
        v + bias if -1.0 <= v <= top else top + bias if v > top else bias - 1.0 if v < -1.0 else bias
        for v in samples
    ]
    raw = struct.pack(f"<{len(biased)}d", *biased)
    out = bytearray(2 * len(biased))
    out[0::2] = raw[0::8]
    out[1::2] = raw[1::8]
    return bytes(out)


@functools.lru_cache(maxsize=4)
def _lanes(n: int, width: int) -> tuple[int, int]:
    """For n lanes of width+1 bytes: 1 in each lane, and 2**(8*width-17) - 1 in each lane."""
    ones = int.from_bytes(b"\x01".ljust(width + 1, b"\x00") * n, "little")
    return ones, ones * ((1 << (8 * width - 17)) - 1)


def wide_to_int16(data: bytes, width: int) -> bytes:
    """Signed little-endian samples of `width` bytes (3 or 4) to int16, rounded half to even
    and clipped, all lanes at once in one big integer: no per-sample Python loop.

    Each sample goes to a lane of width+1 bytes as offset binary (x + 2**(8*width-1)), so the
    rounding increment cannot carry into the next lane; byte `width` of a lane is 1 only
    where rounding passed 0xFFFF, and then the result bytes width-2..width-1 become 0xFFFF.
    """
    n = len(data) // width
    lane = width + 1
    shift = 8 * width - 16
    spread = bytearray(n * lane)
    for b in range(width - 1):
        spread[b::lane] = data[b::width]
    spread[width - 1 :: lane] = data[width - 1 :: width].translate(FLIP_SIGN)
    u = int.from_bytes(spread, "little")
    ones, below_half = _lanes(n, width)
    rounded = u + below_half + ((u >> shift) & ones)
    rounded |= ((rounded >> 8 * width) & ones) * (0xFFFF << shift)
    raw = rounded.to_bytes(n * lane, "little")
    out = bytearray(2 * n)
    out[0::2] = raw[width - 2 :: lane]
    out[1::2] = raw[width - 1 :: lane].translate(FLIP_SIGN)
    return bytes(out)


def float_to_int16_numpy(data: bytes, width: int) -> bytes:
    """float_to_int16 through numpy: the same bytes."""
    import numpy as np

    # Beyond the largest float is infinity, then clipped; a signalling NaN becomes a quiet one.
    with np.errstate(over="ignore", invalid="ignore"):
        scaled = np.frombuffer(data, f"<f{width}") * 32768.0
    np.clip(scaled, -32768.0, 32767.0, out=scaled)  # NaN stays NaN
    np.rint(scaled, out=scaled)  # ties to even
    scaled[np.isnan(scaled)] = 0.0
    return scaled.astype("<i2").tobytes()


def wide_to_int16_numpy(data: bytes, width: int) -> bytes:
    """wide_to_int16 through numpy: the same bytes."""
    import numpy as np

    if width == 3:
        b = np.frombuffer(data, np.uint8).reshape(-1, 3)
        x = b[:, 2].view(np.int8).astype(np.int32) << 16
        x |= b[:, 1].astype(np.int32) << 8
        x |= b[:, 0]
    else:
        x = np.frombuffer(data, "<i4")
    shift = 8 * width - 16
    high = x >> shift
    # Up by one above half, or at half where the high part is odd: ties to even.
    up = (x & ((1 << shift) - 1)) + (high & 1) > 1 << (shift - 1)
    out: bytes = np.minimum(high + up, 32767).astype("<i2").tobytes()
    return out




def to_int16(data: bytes, bits: int, floating: bool, use_numpy: bool) -> bytes:
    """Whole frames of `bits`-bit samples (float when `floating`) as int16."""
    if bits == 16:
        return data
    if bits == 8:
        out = bytearray(2 * len(data))
        out[1::2] = data.translate(FLIP_SIGN)  # unsigned with 128 as zero: (u - 128) * 256
        return bytes(out)
    width = bits // 8
    if floating:
        convert = float_to_int16_numpy if use_numpy else float_to_int16
    else:
        convert = wide_to_int16_numpy if use_numpy else wide_to_int16
    step = BLOCK_SAMPLES * width
    return b"".join([convert(data[at : at + step], width) for at in range(0, len(data), step)])
