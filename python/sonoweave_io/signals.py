"""Signals for the command line. Nothing here runs at import: the console script's entry
installs the start-up handler, and a run installs the rest for its own length.

- Ctrl-C before a run starts ends the process with one line and status 130 (the handler
  __main__ installs); during a run it raises KeyboardInterrupt, so the run unwinds,
  removing its temporary file, before it says so.
- SIGTERM and SIGHUP raise Terminated, so the run unwinds and then dies of the same
  signal, as its sender expects. An ignored signal (SIGHUP under nohup) stays ignored.
"""

from __future__ import annotations

import os
import signal
import sys
from collections.abc import Generator
from contextlib import contextmanager
from types import FrameType

FATAL_SIGNALS = [getattr(signal, n) for n in ("SIGTERM", "SIGHUP") if hasattr(signal, n)]


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind (removing the temporary file), then die of it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def on_fatal_signal(signum: int, frame: FrameType | None) -> None:
    for sig in FATAL_SIGNALS:  # a second signal must not cut the clean-up short
        signal.signal(sig, signal.SIG_IGN)
    raise Terminated(signum)


@contextmanager
def fatal_signals_caught() -> Generator[None]:
    """Turns SIGTERM and SIGHUP into Terminated for the block; the old handlers after it."""
    old = {sig: signal.getsignal(sig) for sig in FATAL_SIGNALS}
    for sig, handler in old.items():
        if handler is not signal.SIG_IGN:  # under nohup SIGHUP stays ignored
            signal.signal(sig, on_fatal_signal)
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


@contextmanager
def interrupts_raised() -> Generator[None]:
    """SIGINT raises KeyboardInterrupt in the block, so that a run unwinds (removing its
    temporary file) before it says so; the start-up's quiet exit (a handler of its own)
    is back after it. An ignored SIGINT stays ignored."""
    old = signal.getsignal(signal.SIGINT)
    quiet = callable(old) and old is not signal.default_int_handler
    if quiet:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        if quiet:
            signal.signal(signal.SIGINT, old)


@contextmanager
def signals_held() -> Generator[None]:
    """Delays SIGINT, SIGTERM and SIGHUP to the end of the block, where a handler may raise."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT, *FATAL_SIGNALS])
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def die_of(signum: int) -> int:
    """Ends the process by `signum`, as its sender or the shell expects; the status if
    that fails."""
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum
