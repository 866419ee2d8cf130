"""One file (or standard input) converted into one output (or standard output)."""

from __future__ import annotations

import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO

from .errors import STDIN, STDOUT, ConversionError
from .inputs import open_audio, shown
from .outputs import Fill, write_file, write_stream
from .pipeline import Result, convert
from .settings import Settings
from .sinks import FlacSink, Sink, WavSink
from .wav import WavInput

Write = Callable[[Fill], None]  # puts a whole output in place, filled by the Fill it is given


@dataclass
class Converted:
    """What convert_file() did: the conversion's result, the input's format, the warnings
    to print (none printed yet) and the error to report after them, if any."""

    result: Result
    wav: WavInput
    warnings: list[str]
    error: str | None  # an input cut short, kept (keep_truncated): the output is written


def convert_file(
    input: str,
    output: str,
    settings: Settings,
    *,
    keep_truncated: bool = True,
    sync: bool = True,
    write: Write | None = None,
) -> Converted:
    """Converts the file (or standard input, "-") `input` into `output` (a file, through a
    temporary file and a rename, or standard output, "-"; or as `write` puts it in place).
    An input cut short (a truncated data chunk, a decoding error, fewer frames than the
    file declares) is an error unless settings.allow_truncated: with `keep_truncated` the
    output holds what was there and the error is returned, to be said after the warnings;
    otherwise it is raised and the output left unwritten. `sync`: the output file's data
    reaches the disk before it is renamed into place."""
    name, out_name = shown(input, STDIN), shown(output, STDOUT)
    output_format = settings.output_format(output)
    settings.check(output_format, output)
    opened = open_audio(input)
    wav, decoded = opened.wav, opened.decoded
    problem: str | None = None
    result: Result | None = None
    try:

        def fill(dst: BinaryIO) -> None:
            nonlocal result, problem
            sink: Sink
            if output_format == "flac":
                sink = FlacSink(dst, settings.rate, settings.channels, out_name)
            else:
                sink = WavSink(dst, opened.stream, wav, settings.rate, settings.channels, settings.dtype, name)
            try:
                result = convert(
                    opened.stream, sink, wav, settings.rate, settings.channels, settings.dtype, name, settings.channel
                )
            finally:
                sink.close()
            problem = decoded.problem() if decoded is not None else _truncated(name, result, wav)
            if problem is not None and not (settings.allow_truncated or keep_truncated):
                raise ConversionError(problem)
            if input != "-":
                opened.close()  # read to its end; Windows renames nothing over a file held open

        if write is not None:
            write(fill)
        elif output == "-":
            if sys.stdout is None:
                raise ConversionError("cannot write standard output: it is closed")
            write_stream(fill, sys.stdout.buffer)
        else:
            source_mode = None if input == "-" else os.stat(input).st_mode
            write_file(output, fill, settings.force, sync, source_mode)
    finally:
        if input != "-":
            opened.close()
    assert result is not None
    warnings = list(wav.warnings) + ([] if decoded is None else decoded.warnings())
    if result.dropped:
        warnings.append(f"{name}: data ends inside a frame; its {result.dropped} bytes were dropped")
    error = None
    if problem is not None:
        if not settings.allow_truncated:
            error = f"{problem}; {out_name} holds what was there (--allow-truncated accepts it)"
        else:
            warnings.append(problem)
    return Converted(result, wav, warnings, error)


def _truncated(name: str, result: Result, wav: WavInput) -> str | None:
    """Why a WAV's audio fell short of its header, if it did."""
    if not result.truncated:
        return None
    assert wav.data_bytes is not None
    return f"{name}: data chunk truncated: {result.consumed} of {wav.data_bytes} bytes"
