"""A stream converted whole and lined up: silence fed before it and the filter's delay
dropped from the front leave output frame k exactly at the time of input frame
k * in_rate / out_rate; silence fed after it brings the end out, and the output keeps
floor(frames * out_rate / in_rate) frames. This is what sonoweave-convert does."""

import math
from collections.abc import Iterable, Iterator
from typing import Literal

import sonoweave
from sonoweave_io.align import alignment


def aligned(
    chunks: Iterable[bytes],
    in_rate: int,
    in_channels: int,
    out_rate: int,
    out_channels: int = 1,
    out_dtype: Literal["i16", "f32"] = "i16",
) -> Iterator[bytes]:
    """The converted stream of `chunks` (whole frames in all), piece by piece as it comes."""
    conv = sonoweave.Converter(in_rate, in_channels, out_rate, out_channels, out_dtype)
    lead, drop = alignment(in_rate, out_rate, conv.latency_samples)
    in_frame, out_frame = 2 * in_channels, out_channels * (2 if out_dtype == "i16" else 4)
    skip, sent, in_bytes = drop * out_frame, 0, 0

    def keep(out: bytes, end: int | None = None) -> bytes:
        nonlocal skip, sent
        cut = min(skip, len(out))
        skip -= cut
        out = out[cut:] if end is None else out[cut : cut + end - sent]
        sent += len(out)
        return out

    yield keep(conv.process(bytes(lead * in_frame)))
    for chunk in chunks:
        in_bytes += len(chunk)
        yield keep(conv.process(chunk))
    end = in_bytes // in_frame * out_rate // in_rate * out_frame
    tail = -(-(drop + 1) * in_rate // out_rate) - lead  # brings the last kept frame out
    yield keep(conv.process(bytes(tail * in_frame)), end)


if __name__ == "__main__":
    # 0.1 s of a 1 kHz tone in 10 ms pieces: sample k of the output is the tone at k / 16000 s.
    in_rate, out_rate = 44100, 16000
    tone = [round(16000 * math.sin(2 * math.pi * 1000 * i / in_rate)) for i in range(in_rate // 10)]
    pcm = b"".join(v.to_bytes(2, "little", signed=True) for v in tone)
    piece = 2 * in_rate // 100
    out = b"".join(aligned((pcm[i : i + piece] for i in range(0, len(pcm), piece)), in_rate, 1, out_rate))
    got = [int.from_bytes(out[i : i + 2], "little", signed=True) for i in range(0, len(out), 2)]
    want = [16000 * math.sin(2 * math.pi * 1000 * k / out_rate) for k in range(len(got))]
    worst = max(abs(a - b) for a, b in list(zip(got, want))[100:-100])
    print(f"{len(tone)} frames at {in_rate} Hz -> {len(got)} at {out_rate} Hz, at most {worst:.0f} off the tone")
