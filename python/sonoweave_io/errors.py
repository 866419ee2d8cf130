"""The one error a conversion raises: a failure said in one line, naming what failed."""

from __future__ import annotations

from types import ModuleType

PROG = "sonoweave-convert"  # the command line's name, which starts each of its messages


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
