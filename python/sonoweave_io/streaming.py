"""Stream: one converter with its output lined up with its input and an end.

A Converter's output starts late by the filter's delay, seldom a whole number of
samples, and keeps the stream's last samples until more input pushes them out. A Stream
feeds the converter the silence that makes the delay whole and drops it from the front
(align.py), and finish() pushes the end out with silence and stops at exactly
floor(frames * out_rate / in_rate) frames: output frame k lies at the time of input frame
k * in_rate / out_rate, and the stream lasts as long as its input. The command line's
files go through the same object, so a Stream's bytes are the command line's.

    stream = Stream(48000, 2, 16000)
    for packet in packets:            # int16 bytes cut anywhere, or float32 numpy arrays
        send(stream.process(packet))
    send(stream.finish())             # the end; the stream is then ready for another
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from .align import alignment, flush_frames, output_frames
from .errors import extension
from .samples import Dtype, float_to_int16_numpy


def one_channel(data: bytes, channels: int, index: int) -> bytes:
    """Channel `index` (from 0) of interleaved int16 frames."""
    if channels == 1:
        return data
    out = bytearray(len(data) // channels)
    out[0::2] = data[2 * index :: 2 * channels]
    out[1::2] = data[2 * index + 1 :: 2 * channels]
    return bytes(out)


class Stream:
    """Converts one stream, aligned to its input and ended by finish().

    `in_channels` of interleaved little-endian int16 at `in_rate` Hz become `out_channels`
    copies of their mono mix at `out_rate` Hz, as "i16" or "f32"; with `channel` (from 1),
    that input channel alone instead of the mix. process() takes bytes-like int16 cut
    anywhere (a partial frame waits for the next call), or a numpy array: int16, or
    float32/float64 in [-1, 1], which is rounded to int16 (ties to even) and clipped as a
    float WAV is, NaN as 0. A partial frame left at finish() is dropped.

    Raises ValueError (and OverflowError) for rates, channel counts or a channel the
    converter refuses, MemoryError when its table cannot be had.
    """

    def __init__(
        self,
        in_rate: int,
        in_channels: int,
        out_rate: int,
        out_channels: int = 1,
        dtype: Dtype = "i16",
        *,
        channel: int | None = None,
    ) -> None:
        if channel is not None and not 1 <= channel <= in_channels:
            raise ValueError(f"channel {channel} of a stream of {in_channels} channels")
        self._converter = extension().Converter(
            in_rate, in_channels if channel is None else 1, out_rate, out_channels, dtype
        )
        self.in_rate, self.out_rate = in_rate, out_rate
        self.in_channels, self.channel = in_channels, channel
        self._lead, self._drop = alignment(in_rate, out_rate, self._converter.latency_samples)
        self._in_frame = 2 * in_channels
        self._converted_frame = 2 * (in_channels if channel is None else 1)
        self.out_frame_bytes = out_channels * (2 if dtype == "i16" else 4)
        self._start()

    def _start(self) -> None:
        self._started = False
        self._skip = self._drop * self.out_frame_bytes  # output bytes yet to drop
        self._kept = 0  # output bytes kept
        self._frames = 0  # input frames taken
        self._carry = b""

    @property
    def frames_in(self) -> int:
        """Whole input frames taken since the start."""
        return self._frames

    @property
    def frames_out(self) -> int:
        """Output frames given back since the start."""
        return self._kept // self.out_frame_bytes

    def process(self, data: Any) -> bytes:
        """The output that `data` completes: int16 bytes (any cut) or a numpy array."""
        pcm = _int16(data)
        if self._carry:
            pcm = self._carry + pcm
        whole = len(pcm) - len(pcm) % self._in_frame
        self._carry = bytes(pcm[whole:])
        return self.process_frames(pcm if whole == len(pcm) else pcm[:whole])

    def process_frames(self, pcm: bytes | bytearray | memoryview) -> bytes:
        """process() for whole int16 frames, as bytes-like."""
        parts: list[bytes] = []
        if not self._started:
            self._started = True
            if self._lead:
                parts.append(self._keep(self._converter.process(bytes(self._lead * self._converted_frame))))
        self._frames += len(pcm) // self._in_frame
        if self.channel is not None:
            pcm = one_channel(bytes(pcm), self.in_channels, self.channel - 1)
        parts.append(self._keep(self._converter.process(pcm)))
        return parts[0] if len(parts) == 1 else b"".join(parts)

    def _keep(self, out: bytes, limit: int | None = None) -> bytes:
        if self._skip:
            dropped = min(self._skip, len(out))
            out = out[dropped:]
            self._skip -= dropped
        if limit is not None:
            out = out[: limit - self._kept]
        self._kept += len(out)
        return out

    def reset(self) -> None:
        """Forgets the stream without ending it (its tail is dropped): the next process()
        starts a new stream."""
        self._converter.reset()
        self._start()

    def finish(self) -> bytes:
        """The rest of the stream, up to exactly floor(frames * out_rate / in_rate) frames;
        the stream then starts again from nothing."""
        return b"".join(self.finish_pieces(1 << 16))

    def finish_pieces(self, frames_per_call: int) -> Iterator[bytes]:
        """finish() in pieces, each from at most `frames_per_call` input frames of silence."""
        if not self._started:
            self.process_frames(b"")
        total = output_frames(self._frames, self.in_rate, self.out_rate) * self.out_frame_bytes
        pad = flush_frames(self._lead, self._drop, self.in_rate, self.out_rate)
        while self._kept < total:
            if pad <= 0:
                raise AssertionError("the filter's tail outlasted the silence fed to it")
            n = min(pad, frames_per_call)
            out = self._keep(self._converter.process(bytes(n * self._converted_frame)), total)
            if out:
                yield out
            pad -= n
        self.reset()


def _int16(data: Any) -> bytes | bytearray | memoryview:
    """Interleaved little-endian int16 bytes of `data`: bytes-like, or a numpy array."""
    kind = getattr(getattr(data, "dtype", None), "kind", None)
    if kind is None:
        return memoryview(data).cast("B")
    import numpy as np

    if kind == "f":
        width = 4 if data.dtype.itemsize == 4 else 8
        return float_to_int16_numpy(np.ascontiguousarray(data, f"<f{width}").tobytes(), width)
    if kind == "i" and data.dtype.itemsize == 2:
        return np.ascontiguousarray(data, "<i2").tobytes()
    raise TypeError(f"a stream takes int16 or float samples, not {data.dtype}")
