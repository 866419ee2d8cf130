"""convert_file() for callers: the command line's conversion of one file, as a function."""

from __future__ import annotations

import os
from dataclasses import dataclass

from .files import convert_file as _convert
from .settings import Settings


@dataclass(frozen=True)
class FileResult:
    """What convert_file() made: output frames and seconds, the input's format, and the
    warnings the command line would print (a partial frame dropped, LIST chunks not
    carried over, a decoder's notes, an input cut short under allow_truncated)."""

    frames: int
    seconds: float
    in_rate: int
    in_channels: int
    warnings: tuple[str, ...]


def convert_file(
    input: str | os.PathLike[str], output: str | os.PathLike[str], settings: Settings
) -> FileResult:
    """Converts the audio file `input` into `output` as `sonoweave-convert IN OUT` does,
    byte for byte: through a temporary file renamed into place, so a failure leaves any
    earlier `output` as it was. "-" is standard input or output. Raises ConversionError
    (one line naming the file) for what cannot be converted; an input cut short raises
    too, with nothing written, unless settings.allow_truncated."""
    done = _convert(os.fspath(input), os.fspath(output), settings, keep_truncated=False)
    frames = done.result.frames
    return FileResult(frames, frames / settings.rate, done.wav.rate, done.wav.channels, tuple(done.warnings))
