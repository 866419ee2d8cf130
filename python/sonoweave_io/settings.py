"""Settings: how every file of a run is converted, built once (from the command line's
arguments, or by a caller) and passed to the file, tree and stream paths."""

from __future__ import annotations

import os
from dataclasses import dataclass

from .errors import ConversionError
from .formats import UNWRITTEN_SUFFIXES, OutputFormat, check_flac_output
from .samples import Dtype
from .wavheader import check_output_format


@dataclass(frozen=True)
class Settings:
    """What a conversion makes.

    rate: the output rate in Hz. channels: output channels, each a copy of the mono mix
    (or of `channel`). dtype: "i16" (16-bit PCM) or "f32" (32-bit float). channel: the
    input channel (from 1) taken alone instead of the mean of all channels. format: the
    output container, "wav" or "flac"; None takes FLAC for an output named .flac, else
    WAV (a directory run: WAV). force: replace read-only outputs, and convert again what a
    directory run would skip. allow_truncated: an input cut short is a warning and what
    there is, not an error.
    """

    rate: int
    channels: int = 1
    dtype: Dtype = "i16"
    channel: int | None = None
    format: OutputFormat | None = None
    force: bool = False
    allow_truncated: bool = False

    def __post_init__(self) -> None:
        for name, value, top in (("rate", self.rate, 0xFFFFFFFF), ("channels", self.channels, 0xFFFF)):
            if not 1 <= value <= top:
                raise ValueError(f"{name} must be from 1 to {top}, got {value}")
        if self.channel is not None and not 1 <= self.channel <= 0xFFFF:
            raise ValueError(f"channel must be from 1 to 65535, got {self.channel}")
        if self.dtype not in ("i16", "f32"):
            raise ValueError(f'dtype must be "i16" or "f32", got {self.dtype!r}')
        if self.format not in (None, "wav", "flac"):
            raise ValueError(f'format must be "wav", "flac" or None, got {self.format!r}')

    def output_format(self, output: str) -> OutputFormat:
        """The container of `output`: `format`, or else the one its suffix names. A suffix
        of a format this package does not write (.mp3, .ogg...) is refused."""
        if self.format is not None:
            return self.format
        suffix = os.path.splitext(output)[1]
        if suffix.lower() in UNWRITTEN_SUFFIXES:
            raise ConversionError(
                f"cannot write {output}: this tool writes WAV and FLAC, not {suffix}; "
                "name the output .wav or .flac, or choose with --format"
            )
        return "flac" if suffix.lower() == ".flac" else "wav"

    def check(self, output_format: OutputFormat, output: str) -> None:
        """Refuses what the container cannot hold, before anything is read or written."""
        if output_format == "flac":
            check_flac_output(self.rate, self.channels, self.dtype, output)
        else:
            check_output_format(self.rate, self.channels, self.dtype)
