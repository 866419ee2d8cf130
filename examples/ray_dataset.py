"""A tree of WAV (and, with soundfile, FLAC) files converted to 16 kHz mono WAV by a Ray
Data pipeline: the same job as `sonoweave-convert IN_DIR OUT_DIR --rate 16000`, spread
over a Ray cluster (here a local one) instead of one machine's worker processes.

    pip install ray "sonoweave[formats]"
    python examples/ray_dataset.py IN_DIR OUT_DIR [--rate 16000] [--actors 2]

read_binary_files gives each file's bytes and path; map_batches hands batches of them to
a pool of Convert actors. Each actor keeps one Converter per input format for all the
files it gets, reset() between files, so a ratio's table is built once per actor, never
once per file. Each output is the WAV that sonoweave-convert writes for that file (less
any LIST/INFO chunks), written by the actor through a temporary file renamed into place;
the pipeline's result is one row per file: path, frames, seconds.
"""

# Ray's own annotations leave much unknown to a strict checker.
# pyright: basic

from __future__ import annotations

import argparse
import io
import logging
import os
import tempfile
from typing import Any

import ray  # type: ignore[import-not-found, unused-ignore]  # pyright: ignore[reportMissingImports, reportMissingTypeStubs]

import sonoweave
from sonoweave_cli import alignment, flush_frames
from sonoweave_cli.wav import read_header, wav_header

EXTENSIONS = ["wav", "flac"]


def decode(data: bytes, name: str) -> tuple[int, int, bytes]:
    """(rate, channels, interleaved int16 frames) of a WAV or FLAC file's bytes."""
    if data[:4] == b"fLaC":
        import soundfile  # type: ignore[import-not-found, import-untyped, unused-ignore]  # pyright: ignore[reportMissingImports, reportMissingTypeStubs]

        with soundfile.SoundFile(io.BytesIO(data)) as f:
            rate, channels = int(f.samplerate), int(f.channels)
            return rate, channels, bytes(f.buffer_read(dtype="int16"))
    src = io.BytesIO(data)
    wav = read_header(src, name)
    pcm = src.read() if wav.data_bytes is None else src.read(wav.data_bytes)
    pcm = pcm[: len(pcm) - len(pcm) % wav.block_align]
    return wav.rate, wav.channels, wav.to_int16(pcm)


class Convert:
    """Converts each file of a batch and writes it under `out_dir`; holds its converters."""

    def __init__(self, in_dir: str, out_dir: str, rate: int) -> None:
        self.in_dir, self.out_dir, self.rate = in_dir, out_dir, rate
        self.converters: dict[tuple[int, int], sonoweave.Converter] = {}

    def converter(self, rate: int, channels: int) -> sonoweave.Converter:
        conv = self.converters.get((rate, channels))
        if conv is None:
            conv = self.converters[rate, channels] = sonoweave.Converter(rate, channels, self.rate, 1)
        else:
            conv.reset()
        return conv

    def convert(self, data: bytes, name: str) -> tuple[bytes, int]:
        """The output WAV and its frame count: output frame k lies at input time
        k * in_rate / rate, as sonoweave-convert aligns it."""
        in_rate, channels, pcm = decode(data, name)
        frames = len(pcm) // (2 * channels) * self.rate // in_rate
        conv = self.converter(in_rate, channels)
        lead, drop = alignment(in_rate, self.rate, conv.latency_samples)
        flush = max(0, flush_frames(lead, drop, in_rate, self.rate))
        out = conv.process(bytes(2 * channels * lead)) + conv.process(pcm)
        out += conv.process(bytes(2 * channels * flush))
        return wav_header(self.rate, 1, "i16", frames) + out[2 * drop : 2 * (drop + frames)], frames

    def __call__(self, batch: dict[str, Any]) -> dict[str, list[Any]]:
        rows: dict[str, list[Any]] = {"path": [], "frames": [], "seconds": []}
        for data, path in zip(batch["bytes"], batch["path"]):
            relative = os.path.relpath(path, self.in_dir)
            wav, frames = self.convert(bytes(data), relative)
            target = os.path.join(self.out_dir, os.path.splitext(relative)[0] + ".wav")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".", suffix=".part", dir=os.path.dirname(target))
            with os.fdopen(fd, "wb") as f:
                f.write(wav)
            os.replace(tmp, target)
            rows["path"].append(relative)
            rows["frames"].append(frames)
            rows["seconds"].append(frames / self.rate)
        return rows


def main() -> None:
    parser = argparse.ArgumentParser(description="Convert a tree of WAV and FLAC files with Ray Data.")
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--actors", type=int, default=2, help="Convert actors (one CPU each)")
    args = parser.parse_args()
    in_dir, out_dir = os.path.abspath(args.in_dir), os.path.abspath(args.out_dir)

    # Ray's usage statistics stay off unless the caller turns them on.
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    # A local instance for the example; on a cluster, ray.init() joins the running one. One
    # CPU beyond the actors' runs the reading tasks: without it the actors hold every CPU
    # and wait for reads that cannot start.
    ray.init(num_cpus=args.actors + 1, include_dashboard=False, log_to_driver=False, logging_level=logging.ERROR)
    ray.data.DataContext.get_current().enable_progress_bars = False
    files = ray.data.read_binary_files(in_dir, include_paths=True, file_extensions=EXTENSIONS)
    results = files.map_batches(
        Convert,
        fn_constructor_kwargs={"in_dir": in_dir, "out_dir": out_dir, "rate": args.rate},
        batch_size=16,
        concurrency=args.actors,
        num_cpus=1,
    ).take_all()
    ray.shutdown()
    seconds = sum(row["seconds"] for row in results)
    print(f"{len(results)} files converted, {seconds:.2f} s of audio, into {args.out_dir}")


if __name__ == "__main__":
    main()
