"""What a run shows while it works: one line on a terminal, redrawn in place."""

from __future__ import annotations

import sys
import threading
import time
from typing import TYPE_CHECKING

from .errors import PROG
from .records import Summary

if TYPE_CHECKING:
    from .records import Record
    from .tree import Walk

PROGRESS_MIN_SECONDS = 30.0  # shorter inputs convert without a progress line
PROGRESS_INTERVAL = 0.1  # seconds between redraws on a terminal
PROGRESS_LINE_INTERVAL = 5.0  # seconds between progress lines elsewhere (--progress)


class StatusLine:
    """One line on standard error (a terminal), redrawn in place and cleared at the end."""

    def __init__(self) -> None:
        self._width = 0

    def draw(self, line: str) -> None:
        self._width = max(self._width, len(line))
        sys.stderr.write("\r" + line.ljust(self._width))
        sys.stderr.flush()

    def clear(self) -> None:
        if self._width:
            sys.stderr.write("\r" + " " * self._width + "\r")
            sys.stderr.flush()
            self._width = 0


class FileProgress:
    """A one-line progress report on standard error, drawn only on a terminal for long inputs."""

    def __init__(self, total_bytes: int | None, bytes_per_second: int) -> None:
        self._total = total_bytes
        self._rate = bytes_per_second
        long = total_bytes is None or total_bytes >= PROGRESS_MIN_SECONDS * bytes_per_second
        self._enabled = long and sys.stderr.isatty()
        self._last = 0.0
        self._line = StatusLine()

    def update(self, done_bytes: int) -> None:
        if not self._enabled:
            return
        now = time.monotonic()
        if now - self._last < PROGRESS_INTERVAL:
            return
        self._last = now
        done = done_bytes / self._rate
        if self._total:
            percent = 100 * done_bytes // self._total
            line = f"{PROG}: {percent:3d}% ({done:.1f} of {self._total / self._rate:.1f} s)"
        else:
            line = f"{PROG}: {done:.1f} s"
        self._line.draw(line)

    def clear(self) -> None:
        self._line.clear()


class TreeProgress:
    """Counts of a run, drawn as one line on a terminal (or every few seconds as lines
    elsewhere, when asked), and the summary at the end. The total comes from `tally`, a
    walk of its own that only counts, run in a thread."""

    def __init__(self, walk: Walk, tally: Walk, enabled: bool) -> None:
        self._walk = walk
        self._tally = tally
        self._enabled = enabled
        self._terminal = enabled and sys.stderr.isatty()
        self._start = time.monotonic()
        self._last = self._start
        self._line = StatusLine()
        self.counts = Summary()

    def start(self) -> None:
        """Starts the count once the workers are forked: a fork is best made before any thread."""
        if self._enabled:
            threading.Thread(target=self._tally.count, name="sonoweave-count", daemon=True).start()

    def count(self, record: Record) -> None:
        self.counts.count(record)

    def _status(self, elapsed: float) -> str:
        done = self.counts.converted + self.counts.skipped + self.counts.failed
        hours = self.counts.seconds / 3600
        speed = hours / elapsed if elapsed > 0 else 0.0
        total = f"{self._tally.found}" if self._tally.finished else f"{self._tally.found}+"
        line = f"{PROG}: {done} of {total} files"
        if self.counts.skipped or self.counts.failed:
            line += f" ({self.counts.skipped} skipped, {self.counts.failed} failed)"
        line += f", {hours:.2f} h of audio, {speed:.2f} h/s"
        worked = self.counts.converted + self.counts.failed  # skipped files take no time
        left = self._tally.found - done
        if self._tally.finished and worked and left > 0:
            eta = round(left * elapsed / worked)
            line += f", ETA {eta // 3600}:{eta // 60 % 60:02d}:{eta % 60:02d}"
        return line

    def draw(self) -> None:
        if not self._enabled:
            return
        now = time.monotonic()
        if now - self._last < (PROGRESS_INTERVAL if self._terminal else PROGRESS_LINE_INTERVAL):
            return
        self._last = now
        line = self._status(now - self._start)
        if self._terminal:
            self._line.draw(line)
        else:
            sys.stderr.write(line + "\n")
            sys.stderr.flush()

    def clear(self) -> None:
        self._line.clear()

    def summary(self) -> str:
        """The one line that ends every run, on a terminal or not."""
        elapsed = time.monotonic() - self._start
        hours = self.counts.seconds / 3600
        speed = hours / elapsed if elapsed > 0 else 0.0
        files = self.counts.converted + self.counts.skipped + self.counts.failed
        line = (
            f"{PROG}: {files} files: {self.counts.converted} converted, {self.counts.skipped} skipped "
            f"(up to date), {self.counts.failed} failed; {hours:.2f} h of audio in "
            f"{elapsed:.1f} s ({speed:.2f} h/s)"
        )
        if self._walk.ignored:
            counts = sorted(self._walk.ignored.items(), key=lambda kv: (-kv[1], kv[0]))
            line += "; ignored: " + ", ".join(f"{n} {what}" for what, n in counts)
        return line


