"""The one error a conversion raises: a failure said in one line, naming what failed."""

from __future__ import annotations

from types import ModuleType

# Texts that users, and scripts that read standard error, see: kept as they are.
PROG = "sonoweave-convert"  # the command line's name, which starts each of its messages
STDIN = "<stdin>"  # how messages name standard input...
STDOUT = "<stdout>"  # ...and standard output
TERMINAL_IN = "refusing to read binary audio from a terminal; redirect it or name a file"
TERMINAL_OUT = "refusing to write binary audio to a terminal; redirect it or name a file"


class ConversionError(Exception):
    """A file, a stream or an argument that cannot be converted, said in one line: the
    command line prints it after "sonoweave-convert: error: " and exits with status 1."""


def one_line(e: BaseException) -> str:
    """An unexpected exception as one line: its type, and its message on one line."""
    text = " ".join(str(e).split())
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def extension() -> ModuleType:
    """The sonoweave extension. A bad SONOWEAVE_* setting fails its import: a ConversionError."""
    try:
        import sonoweave
    except ImportError as e:
        raise ConversionError(str(e)) from None
    return sonoweave
