"""python -m sonoweave_io, and the sonoweave-convert console script (main).

Ctrl-C while the program starts ends it with one line and status 130: the handler goes
in before anything else of the package is imported (_signal, the builtin module beneath
signal, loads without running Python code). Only here, never for a program that imports
the package; a run puts Python's own handler in its place for its length
(signals.interrupts_raised)."""

import os
import sys

_signal = __import__("_signal")


def _quit_on_interrupt(signum: int, frame: object) -> None:
    try:
        os.write(2, b"sonoweave-convert: interrupted\n")
    except OSError:
        pass
    os._exit(130)


if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:  # not ignored (nohup, &)
    _signal.signal(_signal.SIGINT, _quit_on_interrupt)


def main() -> int:
    from .cli import main as run

    return run()


if __name__ == "__main__":
    sys.exit(main())
