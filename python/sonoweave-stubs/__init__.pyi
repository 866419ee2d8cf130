"""Streaming 16-bit PCM conversion: downmix, exact-ratio resampling and encoding in one pass."""

from collections.abc import Sequence
from typing import Any, Literal, Protocol, final, type_check_only

# Read by type checkers only, which carry typing_extensions' stubs themselves:
# nothing here is imported at run time. Buffer is anything with __buffer__
# (bytes, bytearray, memoryview, array.array, mmap); the module further requires
# one-byte items, which a type cannot say.
from typing_extensions import Buffer, Self, TypeAlias

@type_check_only
class _ArrayInterface(Protocol):
    # numpy arrays, whose stubs declare __buffer__ only from Python 3.12 on.
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Data: TypeAlias = Buffer | _ArrayInterface

__all__ = ["Converter", "prewarm", "table_count", "__version__"]

__version__: str
"""The package's version, with a pre-release spelled out: 0.1.0a2 is "0.1.0-alpha.2"."""

@final
class Converter:
    """Downmix + resample + dtype conversion for one audio stream.

    One instance per (consumer, source format, target format). Instances are
    cheap: the coefficient table is shared process-wide, so an instance holds
    only its own delay line.

    Input is interleaved little-endian signed 16-bit PCM with `in_channels`
    channels at `in_rate` Hz. Every frame is mixed down to mono, resampled to
    `out_rate` Hz and written `out_channels` times per frame as "i16"
    (little-endian int16) or "f32" (little-endian IEEE float32).

    Raises ValueError for a zero rate or channel count, an unknown `out_dtype`,
    or rates whose reduced ratio has a factor above 131072; OverflowError for
    a rate that does not fit in 32 bits or a channel count above 65535.
    """

    def __new__(
        cls,
        in_rate: int,
        in_channels: int,
        out_rate: int,
        out_channels: int,
        out_dtype: Literal["i16", "f32"] = "i16",
    ) -> Self: ...
    def process(self, data: _Data) -> bytes:
        """Convert one buffer of interleaved little-endian int16 PCM.

        Accepts anything supporting the buffer protocol with one-byte items —
        `bytes`, `bytearray`, `memoryview`, `array.array('B')`, a uint8 numpy
        view — read in place, so callers never have to copy into `bytes`
        first. The GIL is released around the filter loop of any call long
        enough to gain from it, so callers already offloading to a thread
        keep their parallelism.

        The stream may be cut anywhere, even inside a frame: a trailing partial
        frame is kept and completed by the next call, so the concatenated
        results equal those of one call over the whole stream.

        Raises RuntimeError "Already borrowed" if another thread is using this
        converter; BufferError for items wider than one byte; ValueError for a
        non-contiguous buffer.
        """
    def reset(self) -> None:
        """Forget the stream: clear the filter history and any held partial frame.

        The converter then behaves as if newly constructed with the same formats.
        """
    @property
    def latency_samples(self) -> int:
        """The filter's delay in output samples, rounded to the nearest.

        An impulse at input frame 0 peaks at output frame `latency_samples`.
        0 when the two rates are equal.
        """

def prewarm(pairs: Sequence[tuple[int, int]]) -> int:
    """Build coefficient tables ahead of time.

    `pairs` holds (in_rate, out_rate) tuples. Pairs with equal rates or a zero
    rate are skipped; every pair is checked before any table is built.
    Returns the number of tables in the process afterwards.

    Call this from the forkserver parent during preload: the tables are then
    inherited copy-on-write by every agent and, being immutable, are never
    dirtied — so they cost zero per-agent private memory.
    """

def table_count() -> int:
    """The number of coefficient tables built in this process so far."""
