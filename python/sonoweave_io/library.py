"""convert_file() for callers: the command line's conversion of one file, as a function."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import BinaryIO

from .files import convert_file as _convert
from .outputs import Fill, write_stream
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
    input: str | os.PathLike[str], output: str | os.PathLike[str] | BinaryIO, settings: Settings
) -> FileResult:
    """Converts the audio file `input` into `output` as `sonoweave-convert IN OUT` does,
    byte for byte: through a temporary file renamed into place, so a failure leaves any
    earlier `output` as it was. "-" is standard input or output. `output` may also be a
    binary file object (io.BytesIO, say), which gets the whole WAV (or FLAC, with
    settings.format) from its current position. Raises ConversionError (one line naming
    the file) for what cannot be converted; an input cut short raises too, with nothing
    written, unless settings.allow_truncated."""
    if isinstance(output, (str, os.PathLike)):
        done = _convert(os.fspath(input), os.fspath(output), settings, keep_truncated=False)
    else:
        stream = output

        def write(fill: Fill) -> None:
            write_stream(fill, stream)

        name = getattr(stream, "name", None)
        shown = name if isinstance(name, str) else "<stream>"
        done = _convert(os.fspath(input), shown, settings, keep_truncated=False, write=write)
    frames = done.result.frames
    return FileResult(frames, frames / settings.rate, done.wav.rate, done.wav.channels, tuple(done.warnings))
