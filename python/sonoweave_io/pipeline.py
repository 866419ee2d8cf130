"""The read-process-write loop: an input's frames, read in bounded chunks, through one
Stream into a sink, so memory stays flat for any length."""

from __future__ import annotations

from collections.abc import Generator
from dataclasses import dataclass
from typing import BinaryIO

from .errors import ConversionError
from .progress import FileProgress
from .samples import Dtype
from .sinks import Sink
from .streaming import Stream
from .wav import WavInput

CHUNK_BYTES = 1 << 18  # input bytes per process() call, at most
OUT_CHUNK_BYTES = 1 << 22  # output bytes per process() call, about (at least one frame in)


@dataclass(frozen=True)
class Result:
    frames: int  # output frames written
    consumed: int  # input data bytes read
    truncated: bool  # the data chunk ended before its declared size
    dropped: int  # bytes of a partial last frame, in data of unknown size


def convert(
    src: BinaryIO,
    sink: Sink,
    wav: WavInput,
    rate: int,
    channels: int,
    dtype: Dtype,
    name: str,
    channel: int | None = None,
) -> Result:
    """Converts the data in `src`, whose format `wav` gives, into `sink`: `channels`
    copies of the mean of its channels, or of channel `channel` (from 1) alone."""
    if channel is not None and not 1 <= channel <= wav.channels:
        have = "1 channel" if wav.channels == 1 else f"{wav.channels} channels"
        raise ConversionError(f"{name}: has {have}; there is no channel {channel} to take")
    width = 2 if dtype == "i16" else 4
    out_frame = channels * width
    # When one input frame makes more than OUT_CHUNK_BYTES, the converter makes one channel
    # and its copies are made here, a piece at a time.
    widen = channels > 1 and -(-rate // wav.rate) * out_frame > OUT_CHUNK_BYTES
    try:
        stream = Stream(wav.rate, wav.channels, rate, 1 if widen else channels, dtype, channel=channel)
    except ValueError as e:
        raise ConversionError(str(e)) from None
    in_frame = wav.block_align
    # Bounded on both sides: a huge rate ratio must not make one call's output huge.
    frames_per_call = max(
        1, min(CHUNK_BYTES // in_frame, OUT_CHUNK_BYTES // stream.out_frame_bytes * wav.rate // rate)
    )

    def emit(out: bytes) -> None:
        if not out:
            return
        for piece in _widened(memoryview(out), channels, width) if widen else (out,):
            sink.write(piece)

    sink.start()
    progress = FileProgress(wav.data_bytes, in_frame * wav.rate)
    try:
        # A read takes what the input has (a pipe's reads come as they are written); the
        # bytes of a partial frame wait for the next read, and are dropped at the end
        # rather than completed by the padding below.
        read = getattr(src, "read1", src.read)
        step = frames_per_call * in_frame
        remaining = wav.data_bytes
        consumed = 0
        carry = b""
        while remaining is None or remaining > 0:
            want = step - len(carry)  # whole frames once the carried bytes lead them
            part = read(want if remaining is None else min(want, remaining))
            if not part:
                break
            consumed += len(part)
            if remaining is not None:
                remaining -= len(part)
            chunk = carry + part if carry else part
            whole = len(chunk) - len(chunk) % in_frame
            if whole:
                emit(stream.process_frames(wav.to_int16(chunk if whole == len(chunk) else chunk[:whole])))
            carry = chunk[whole:]
            progress.update(consumed)
        truncated = wav.data_bytes is not None and consumed < wav.data_bytes
        frames = stream.frames_in * rate // wav.rate
        # Past the end of the input the filter runs on silence, giving back what its delay held.
        for out in stream.finish_pieces(frames_per_call):
            emit(out)
    finally:
        progress.clear()
    sink.finish(frames, wav.data_bytes is not None and not truncated)
    return Result(frames, consumed, truncated, len(carry) if wav.data_bytes is None else 0)


def _widened(mono: memoryview, channels: int, width: int) -> Generator[bytes | bytearray]:
    """Frames of `channels` copies of each `width`-byte sample of `mono`, in pieces of
    about OUT_CHUNK_BYTES (at least one frame)."""
    frame = channels * width
    per_piece = max(1, OUT_CHUNK_BYTES // frame) * width
    for at in range(0, len(mono), per_piece):
        samples = bytes(mono[at : at + per_piece])
        count = len(samples) // width
        if count < frame:  # fewer samples than bytes in a frame: a frame per sample
            yield b"".join(samples[i : i + width] * channels for i in range(0, len(samples), width))
            continue
        lanes = [samples[b::width] for b in range(width)]
        out = bytearray(count * frame)
        for offset in range(0, frame, width):
            for b, lane in enumerate(lanes):
                out[offset + b :: frame] = lane
        yield out
