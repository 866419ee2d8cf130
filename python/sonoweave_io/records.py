"""What a directory run hands a worker (Task) and what comes back for each file (Record)."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Task:
    path: str  # relative to IN_DIR, with os.sep
    output: str  # relative to OUT_DIR
    size: int  # the input's, in bytes
    token: str  # names the temporary file of the output (outputs.temp_name)
    retried: bool = False  # handed to a fresh worker after its first ran out of table memory


@dataclass
class Record:
    """One audio file's outcome, as the report's JSON line has it."""

    path: str
    output: str
    status: str  # converted, skipped or failed (and "again", between a worker and the parent)
    frames: int | None = None
    seconds: float | None = None
    error: str | None = None
    warnings: tuple[str, ...] = ()
    out_of_memory: bool = False

    def json(self) -> str:
        fields: dict[str, object] = {  # paths with "/" on every system, as the shards key them
            "path": self.path.replace(os.sep, "/"),
            "output": self.output.replace(os.sep, "/"),
            "status": self.status,
            "frames": self.frames,
            "seconds": self.seconds,
            "error": self.error,
        }
        if self.warnings:
            fields["warnings"] = list(self.warnings)
        return json.dumps(fields)


@dataclass
class Summary:
    """What convert_tree() did: counts, hours of audio, what it ignored, and each failure."""

    converted: int = 0
    skipped: int = 0
    failed: int = 0
    seconds: float = 0.0  # output audio converted
    ignored: dict[str, int] = field(default_factory=dict[str, int])  # by suffix, "hidden"...
    failures: list[Record] = field(default_factory=list[Record])

    def count(self, record: Record) -> None:
        if record.status == "converted":
            self.converted += 1
            self.seconds += record.seconds or 0.0
        elif record.status == "skipped":
            self.skipped += 1
        else:
            self.failed += 1
            self.failures.append(record)
