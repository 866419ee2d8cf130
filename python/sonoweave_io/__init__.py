"""sonoweave_io: files, directory trees and live streams through sonoweave's converter,
with the command line's rules and records.

    from sonoweave_io import Settings, Stream, convert_file, convert_tree

    settings = Settings(rate=16000)                     # 16 kHz mono int16 WAV
    convert_file("call.flac", "call.wav", settings)     # one file, as the command line does
    summary = convert_tree("corpus", "corpus-16k", settings, jobs=4)   # a tree, resumable
    stream = Stream(48000, 2, 16000)                    # a live stream, aligned to its input
    out = stream.process(packet) + stream.finish()

Importing the package imports nothing else and changes no signal handler; the command
line is sonoweave_io.cli (python -m sonoweave_io, or the sonoweave-convert script).
"""

from __future__ import annotations

# Nothing is imported here until a name is asked for: the command line's start-up runs
# through this module before it can handle Ctrl-C (see __main__).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .errors import ConversionError
    from .library import FileResult, convert_file
    from .records import Record, Summary
    from .settings import Settings
    from .streaming import Stream
    from .tree import convert_tree

__all__ = ["ConversionError", "FileResult", "Record", "Settings", "Stream", "Summary", "convert_file", "convert_tree"]

_HOMES = {
    "ConversionError": "errors",
    "FileResult": "library",
    "convert_file": "library",
    "Record": "records",
    "Settings": "settings",
    "Stream": "streaming",
    "Summary": "records",
    "convert_tree": "tree",
}


def __getattr__(name: str) -> Any:
    """The library's names, each imported from its module when first asked for."""
    import importlib

    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{home}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
