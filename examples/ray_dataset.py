"""A tree of audio files converted to 16 kHz mono WAV by a Ray Data pipeline: the same
job as `sonoweave-convert IN_DIR OUT_DIR --rate 16000`, spread over a Ray cluster (here
a local one) instead of one machine's worker processes.

    pip install "ray[data]" ".[formats]"   # from a clone
    python examples/ray_dataset.py IN_DIR OUT_DIR [--rate 16000] [--actors 2]
                                   [--force] [--report FILE] [--address ADDRESS]

The driver walks IN_DIR as the command line does (sonoweave_io.tree.Walk: the same
audio suffixes, hidden names passed over, OUT_DIR inside IN_DIR left out, one input per
output) and makes a Dataset of one row per audio file. map_batches hands those rows to a
fixed pool of Convert actors, each of which converts its files one at a time with the
command line's own per-file function, convert_task: an output is byte for byte what
`sonoweave-convert FILE OUT --rate R` writes, through a temporary file renamed into
place, and a file whose output is already up to date is skipped (--force converts it
again). An actor is one process: the coefficient tables it builds serve all of its
later files.

Each file comes back as a row: path, output, status (converted, skipped or failed),
frames, seconds, error, warnings. A file that fails is a failed row with a one-line
error, never an exception that ends the Dataset. The run ends with its warnings, each
failure on a line of its own, the counts by status and the files that are not audio,
by suffix; it exits with 1 when any file failed, else 0. --report FILE writes one JSON
line per file, as the command line's --report does.

On a cluster (--address auto, or the head's address), the actors read IN_DIR and write
OUT_DIR by the same paths as the driver: the trees must be on storage every node mounts
there.
"""

from __future__ import annotations

import argparse
import dataclasses
import logging
import os
import sys
from typing import Any

# Ray's own annotations leave much unknown to a strict checker, and without Ray installed
# they are all unknown: its API is used untyped here, the same whether Ray is there or not.
import ray as _ray  # type: ignore[import-not-found, unused-ignore]  # pyright: ignore[reportMissingImports, reportMissingTypeStubs]

from sonoweave_io import ConversionError, Record, Settings
from sonoweave_io.errors import one_line
from sonoweave_io.outputs import OutputDir
from sonoweave_io.records import Task
from sonoweave_io.tree import Job, Walk, convert_task

ray: Any = _ray

BATCH_SIZE = 4  # files per call of an actor: small, so that the files spread over the pool


class Convert:
    """Converts the files of each batch it gets, one at a time; a row for each."""

    def __init__(self, job: Job) -> None:
        self.job = job
        self.out = OutputDir(job.out_dir)

    def convert(self, fields: dict[str, Any]) -> Record:
        """The record of one file: failed, with the error on one line, whatever goes wrong."""
        try:
            return convert_task(self.job, Task(**fields), self.out)
        except Exception as e:  # convert_task makes records of failures; this is a last guard
            source = os.path.join(self.job.in_dir, fields["path"])
            return Record(fields["path"], fields["output"], "failed", error=f"{source}: {one_line(e)}")

    def __call__(self, batch: dict[str, Any]) -> dict[str, list[Any]]:
        # A batch is a column of numpy values per field of Task; tolist() makes them Python's.
        columns = {name: values.tolist() for name, values in batch.items()}
        tasks = [dict(zip(columns, values)) for values in zip(*columns.values())]
        records = [self.convert(task) for task in tasks]
        return {f.name: [getattr(r, f.name) for r in records] for f in dataclasses.fields(Record)}


def record_of(row: dict[str, Any]) -> Record:
    fields: dict[str, Any] = {**row, "warnings": tuple(row["warnings"])}
    return Record(**fields)


def summary(records: list[Record], ignored: dict[str, int], out_dir: str) -> list[str]:
    """The run's last lines: warnings, failures, counts by status, files not audio."""
    lines = [f"warning: {w}" for r in records for w in r.warnings]
    failed = sorted((r for r in records if r.status == "failed"), key=lambda r: r.path)
    lines += [f"failed: {r.path}: {r.error}" for r in failed]
    status = {s: sum(r.status == s for r in records) for s in ("converted", "skipped", "failed")}
    seconds = sum(r.seconds or 0.0 for r in records)
    lines.append(
        f"{len(records)} files: {status['converted']} converted, {status['skipped']} skipped "
        f"(output up to date), {status['failed']} failed; {seconds:.2f} s of audio into {out_dir}"
    )
    if ignored:
        counts = sorted(ignored.items(), key=lambda kv: (-kv[1], kv[0]))
        lines.append("not audio, ignored: " + ", ".join(f"{n} {what}" for what, n in counts))
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description="Convert a tree of audio files with Ray Data.")
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--actors", type=int, default=2, help="Convert actors (one CPU each)")
    parser.add_argument("--force", action="store_true", help="convert files whose output is up to date too")
    parser.add_argument("--report", metavar="FILE", help="one JSON line per file")
    parser.add_argument(
        "--address", help='the Ray cluster to join ("auto": the one this node is in); default: a local instance'
    )
    args = parser.parse_args()
    if args.actors < 1:
        parser.error("--actors must be at least 1")
    settings = Settings(rate=args.rate, force=args.force)
    try:
        settings.check("wav", args.out_dir)
    except ConversionError as e:
        parser.error(str(e))
    in_dir, out_dir = os.path.abspath(args.in_dir), os.path.abspath(args.out_dir)
    if not os.path.isdir(in_dir):
        parser.error(f"{args.in_dir} is not a directory")
    os.makedirs(out_dir, exist_ok=True)
    if os.path.samefile(in_dir, out_dir):
        parser.error(f"{args.out_dir} is {args.in_dir}: the outputs would replace the inputs")
    job = Job(in_dir, out_dir, settings)

    walk = Walk(job, None)
    tasks = list(walk)
    records = list(walk.failures)  # what failed on the way: an unreadable directory, a second input for one output
    report = None if args.report is None else open(args.report, "w", encoding="utf-8")
    try:
        if report is not None:
            report.writelines(r.json() + "\n" for r in records)
        if tasks:
            # Ray's usage statistics stay off unless the caller turns them on.
            os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
            quiet: dict[str, Any] = {"include_dashboard": False, "log_to_driver": False, "logging_level": logging.ERROR}
            if args.address is None:
                # A new local instance, never one that happens to run on this machine already.
                ray.init(address="local", num_cpus=args.actors, **quiet)
            else:
                ray.init(address=args.address, **quiet)
            try:
                ray.data.DataContext.get_current().enable_progress_bars = False
                files = ray.data.from_items([dataclasses.asdict(task) for task in tasks])
                rows = files.map_batches(
                    Convert,
                    fn_constructor_kwargs={"job": job},
                    compute=ray.data.ActorPoolStrategy(size=args.actors),
                    num_cpus=1,
                    batch_size=BATCH_SIZE,
                    udf_modifying_row_count=False,
                )
                for row in rows.iter_rows():
                    record = record_of(row)
                    records.append(record)
                    if report is not None:
                        report.write(record.json() + "\n")
            finally:
                ray.shutdown()
    finally:
        if report is not None:
            report.close()
    print("\n".join(summary(records, walk.ignored, args.out_dir)))
    return 1 if any(r.status == "failed" for r in records) else 0


if __name__ == "__main__":
    sys.exit(main())
