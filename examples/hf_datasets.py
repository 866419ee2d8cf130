"""An audio column of a Hugging Face `datasets` Dataset converted to one rate, with the
samples the command line writes: Dataset.map(batched=True, num_proc=N), one converter
per ratio in each process, in place of cast_column("audio", Audio(sampling_rate=R)),
which decodes and resamples each row as it is read.

    pip install datasets "sonoweave[formats]"
    python examples/hf_datasets.py IN_DIR [--rate 16000] [--num-proc 2] [--save OUT_DIR]

A column may hold either of two things, row by row:

- a path (a string): the file is converted exactly as `sonoweave-convert FILE OUT --rate R`
  converts it (mixed down to mono, 16-bit), through sonoweave_io.convert_file;
- decoded audio, the shape `datasets` gives it: {"array": floats in [-1, 1], "sampling_rate":
  Hz}, the array (frames,) or (frames, channels). Its samples become int16 as a float WAV's
  do and go through a sonoweave_io.Stream, which gives what the command line gives for a
  float WAV of those samples. Each process keeps one Stream per (rate, channels, R), used
  again row after row: the converter and its ratio's table are made once per process.

convert_column() adds a column of {"array": float32, "sampling_rate": R}: the 16-bit
samples divided by 32768, in [-1, 1), the floats `datasets` hands a model (times 32768,
exactly the command line's int16 again). A row that cannot be converted gets None there
and a one-line message in the "error" column, and the map goes on; the error column is
None for the rows that converted.

Run as a script, it makes a Dataset of the audio files under IN_DIR (the suffixes
`sonoweave-convert IN_DIR OUT_DIR` takes, hidden names passed over), converts its "path"
column into "audio", prints each failure and a summary, saves the Dataset with
save_to_disk if asked, and exits with 1 when a file failed.
"""

from __future__ import annotations

import argparse
import io
import os
import sys
import wave
from typing import Any

import numpy as np
import numpy.typing as npt

# `datasets` has no type information a strict checker accepts, and the static checks run
# without it installed: it is used untyped here, the same whether it is there or not.
import datasets as _datasets  # type: ignore[import-not-found, import-untyped, unused-ignore]  # pyright: ignore[reportMissingImports, reportMissingTypeStubs]

from sonoweave_io import ConversionError, Settings, Stream, convert_file
from sonoweave_io.errors import one_line
from sonoweave_io.formats import AUDIO_SUFFIXES

datasets: Any = _datasets

Samples = npt.NDArray[np.float32]

# The Streams of this process, by (input rate, channels, output rate). finish() leaves a
# Stream ready for the next row, so each is made once, with the converter it holds.
_streams: dict[tuple[int, int, int], Stream] = {}


def int16_to_float(pcm: bytes) -> Samples:
    """Little-endian int16 samples as float32 in [-1, 1): each divided by 32768, exactly."""
    samples = np.frombuffer(pcm, "<i2").astype(np.float32)
    samples /= 32768
    return samples


def convert_path(path: str, rate: int) -> Samples:
    """The samples `sonoweave-convert path OUT --rate rate` writes. Raises ConversionError."""
    buffer = io.BytesIO()
    convert_file(path, buffer, Settings(rate=rate))
    buffer.seek(0)
    with wave.open(buffer, "rb") as w:
        return int16_to_float(w.readframes(w.getnframes()))


def convert_array(array: Any, in_rate: int, rate: int) -> Samples:
    """Floats in [-1, 1] at `in_rate`, (frames,) or (frames, channels), mixed to mono at
    `rate`: what the command line makes of a float WAV of the same float32 samples."""
    samples = np.asarray(array)
    if samples.dtype.kind != "f":
        raise TypeError(f"audio arrays hold floats in [-1, 1], not {samples.dtype}")
    samples = samples.astype(np.float32, copy=False)
    if samples.ndim == 1:
        channels = 1
    elif samples.ndim == 2:
        frames, channels = samples.shape
        if 0 < frames < channels:
            raise ValueError(
                f"an array of shape {samples.shape} has more channels than frames: arrays are "
                "(frames, channels); transpose one that is (channels, frames)"
            )
    else:
        raise ValueError(f"audio arrays are (frames,) or (frames, channels), not of shape {samples.shape}")
    key = (in_rate, channels, rate)
    stream = _streams.get(key)
    if stream is None:
        stream = _streams[key] = Stream(in_rate, channels, rate)
    try:
        pcm = stream.process(samples) + stream.finish()
    except BaseException:
        del _streams[key]  # left in the middle of a row: the next row gets a new one
        raise
    return int16_to_float(pcm)


def convert_value(value: Any, rate: int) -> Samples:
    """One row's audio at `rate`: a path, or {"array": ..., "sampling_rate": ...}."""
    if value is None:
        raise ValueError("no audio in this row")
    if isinstance(value, str):
        return convert_path(value, rate)
    return convert_array(value["array"], value["sampling_rate"], rate)


def convert_batch(batch: dict[str, list[Any]], column: str, rate: int, output: str, error: str) -> dict[str, list[Any]]:
    """Dataset.map's function: the `output` and `error` columns of a batch's `column`."""
    converted: list[dict[str, Any] | None] = []
    errors: list[str | None] = []
    for value in batch[column]:
        try:
            samples = convert_value(value, rate)
        except ConversionError as e:  # one line that names the file
            message = str(e)
        except Exception as e:  # anything else fails this row alone, said on one line
            message = f"{value}: {one_line(e)}" if isinstance(value, str) else one_line(e)
        else:
            converted.append({"array": samples, "sampling_rate": rate})
            errors.append(None)
            continue
        converted.append(None)
        errors.append(message)
    return {output: converted, error: errors}


def convert_column(
    dataset: Any,
    column: str,
    rate: int,
    *,
    num_proc: int | None = None,
    output: str | None = None,
    error: str = "error",
    batch_size: int = 16,
) -> Any:
    """`dataset` (a datasets.Dataset) with `column` converted to `rate` Hz mono in the
    column `output` (by default f"{column}_{rate}"), as float32, and a one-line message
    for each row that failed in `error`. num_proc: processes for Dataset.map. Raises
    ValueError or ConversionError for a rate that no WAV holds, before any row."""
    if rate < 1:
        raise ValueError(f"rate must be positive, not {rate}")
    Settings(rate=rate).check("wav", "")
    output = f"{column}_{rate}" if output is None else output
    features = dataset.features.copy()
    features[output] = {"array": datasets.List(datasets.Value("float32")), "sampling_rate": datasets.Value("int32")}
    features[error] = datasets.Value("string")
    return dataset.map(
        convert_batch,
        batched=True,
        batch_size=batch_size,
        num_proc=num_proc,
        fn_kwargs={"column": column, "rate": rate, "output": output, "error": error},
        features=features,
        desc=f"{column} to {rate} Hz",
    )


def audio_files(folder: str) -> list[str]:
    """The audio files under `folder` by the command line's suffixes, hidden names passed
    over, in sorted order."""
    found: list[str] = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        found += [
            os.path.join(root, name)
            for name in sorted(files)
            if not name.startswith(".") and os.path.splitext(name)[1].lower() in AUDIO_SUFFIXES
        ]
    return found


def summary(dataset: Any, output: str, error: str, rate: int) -> tuple[list[str], int]:
    """Each failure on a line, then the counts and the seconds of audio converted; and
    how many rows failed."""
    lines: list[str] = []
    frames = 0
    for batch in dataset.select_columns([output, error]).iter(batch_size=256):
        for audio, message in zip(batch[output], batch[error]):
            if message is None:
                frames += len(audio["array"])
            else:
                lines.append(f"failed: {message}")
    failed = len(lines)
    lines.append(
        f"{len(dataset)} files: {len(dataset) - failed} converted, {failed} failed; "
        f"{frames / rate:.2f} s of audio at {rate} Hz"
    )
    return lines, failed


def main() -> int:
    parser = argparse.ArgumentParser(description="Convert the audio files of a folder as a Hugging Face Dataset.")
    parser.add_argument("in_dir")
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--num-proc", type=int, default=1, help="processes for Dataset.map")
    parser.add_argument("--save", metavar="OUT_DIR", help="save the Dataset there with save_to_disk")
    args = parser.parse_args()
    if args.num_proc < 1:
        parser.error("--num-proc must be at least 1")
    if not os.path.isdir(args.in_dir):
        parser.error(f"{args.in_dir} is not a directory")
    files = audio_files(args.in_dir)
    if not files:
        parser.error(f"no audio files in {args.in_dir}")
    num_proc = min(args.num_proc, len(files))
    dataset = datasets.Dataset.from_dict({"path": files})
    try:
        dataset = convert_column(
            dataset, "path", args.rate, num_proc=num_proc if num_proc > 1 else None, output="audio"
        )  # None: this process alone, without a pool of one
    except (ValueError, ConversionError) as e:
        parser.error(str(e))
    lines, failed = summary(dataset, "audio", "error", args.rate)
    if args.save is not None:
        dataset.save_to_disk(args.save)
        lines[-1] += f"; saved to {args.save}"
    print("\n".join(lines))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
