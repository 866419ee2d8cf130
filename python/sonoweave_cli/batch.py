"""sonoweave-convert IN_DIR OUT_DIR: every audio file of a tree, in parallel.

The walk, in the parent:
- A regular file, or a link to one, whose suffix is an audio one (AUDIO_SUFFIXES in
  formats.py, in any case) is converted to the same relative path under OUT_DIR with
  the suffix .wav (.flac with --format flac). Which reader takes it is told by its
  content, not its suffix.
- A link or other entry with an audio suffix that is not a regular file (a dangling
  link, a FIFO) fails, named. Other files are ignored, and counted by suffix in the
  summary; so are links to directories, which are not followed (the walk stays in the
  tree and cannot loop), and names that start with "." (hidden files and folders).
- OUT_DIR inside IN_DIR is left out of the walk; IN_DIR inside OUT_DIR, or the same, is
  refused.
- Two inputs with one output (a.wav and a.flac): the first in name order is converted;
  each other one fails, named.
- --shard K/N keeps the files whose relative path less its suffix hashes to K mod N:
  BLAKE2b of the path's UTF-8 bytes (surrogateescape, so any name), "/" between its parts,
  the same on every machine and Python. Both inputs of one output land in one shard.

Each file then goes to a worker process, which skips it when its output is up to date
(resume.py; unless --force) and otherwise converts it exactly as a run on that file
alone does, through a temporary file renamed into place (outputs.py: no link under
OUT_DIR is followed). Whatever one file raises is that file's failed record. A worker
converts one file at a time, dies with the parent, and is replaced by a fresh one when
it runs out of table memory (tables built for earlier files), so any file that converts
alone converts in a tree.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import multiprocessing
import os
import secrets
import signal
import sys
import threading
import time
from collections import Counter, deque
from collections.abc import Generator, Iterator
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from types import FrameType
from typing import TYPE_CHECKING, Any, TextIO

from . import (
    PROG,
    StatusLine,
    Terminated,
    _load_extension,  # pyright: ignore[reportPrivateUsage]
    _on_fatal_signal,  # pyright: ignore[reportPrivateUsage]
    _warn,  # pyright: ignore[reportPrivateUsage]
    convert_file,
    format_of,
    one_line,
)
from . import wav as wav_module
from .formats import AUDIO_SUFFIXES, OutputFormat, check_flac_output, preload
from .outputs import CliError, Fill, OutputDir, temp_name
from .resume import stamp, up_to_date
from .wav import Dtype, WavError, check_output_format

if TYPE_CHECKING:
    from multiprocessing.process import BaseProcess

PROGRESS_INTERVAL = 0.1  # seconds between redraws on a terminal
PROGRESS_LINE_INTERVAL = 5.0  # seconds between progress lines elsewhere (--progress)
STOP_SECONDS = 10.0  # a worker told to stop is killed when it has not stopped by then
TASKS_PER_WORKER = 2  # files handed to a worker ahead, so it never waits for the next...
AHEAD_BYTES = 1 << 20  # ...while what it holds is short: a long file is never queued behind another


@dataclass(frozen=True)
class Settings:
    """What every file of a run is converted with."""

    in_dir: str
    out_dir: str
    rate: int
    channels: int
    dtype: Dtype
    output_format: OutputFormat
    force: bool
    allow_truncated: bool
    channel: int | None = None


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


def shard_of(relative: str, count: int) -> int:
    """Which of `count` shards the file at `relative` (its path less the suffix, with
    os.sep or "/" between parts) belongs to."""
    key = relative.replace(os.sep, "/").encode("utf-8", "surrogateescape")
    return int.from_bytes(hashlib.blake2b(key, digest_size=8).digest(), "big") % count


def default_jobs() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def _suffix_key(name: str) -> str:
    suffix = os.path.splitext(name)[1].lower()
    return suffix or "(no suffix)"


class Walk:
    """The tasks of IN_DIR in name order, depth first; what it passes over is counted,
    and what fails on the way (an unreadable directory, an audio name that is not a file,
    a second input for one output) waits in `failures`."""

    def __init__(self, settings: Settings, shard: tuple[int, int] | None) -> None:
        self._settings = settings
        self._shard = shard
        out = os.stat(settings.out_dir)
        self._out_dir = (out.st_dev, out.st_ino)
        self.found = 0  # audio files, tasks or failures
        self.ignored: Counter[str] = Counter()  # by suffix, or "hidden", "links to folders"
        self.finished = False
        self.failures: deque[Record] = deque()

    def _in_shard(self, stem_path: str) -> bool:
        return self._shard is None or shard_of(stem_path, self._shard[1]) == self._shard[0]

    def _audio(self) -> Iterator[tuple[str, str, str, os.DirEntry[str]]]:
        """(directory, relative path, relative path less its suffix, entry) of each audio
        file of this shard, a directory's files together, in name order."""
        stack = [""]
        while stack:
            relative_dir = stack.pop()
            directory = os.path.join(self._settings.in_dir, relative_dir)
            try:
                with os.scandir(directory) as listing:
                    entries = sorted(listing, key=lambda e: e.name)
            except OSError as e:
                error = f"cannot list {directory}: {e.strerror}"
                self.failures.append(Record(relative_dir or ".", "", "failed", error=error))
                continue
            subdirs: list[str] = []
            for entry in entries:
                if entry.name.startswith("."):
                    self.ignored["hidden"] += 1
                    continue
                relative = os.path.join(relative_dir, entry.name)
                try:
                    if entry.is_dir(follow_symlinks=False):
                        # DirEntry.stat() gives no inode on Windows; os.stat() does.
                        st = os.stat(entry.path, follow_symlinks=False) if os.name == "nt" else entry.stat(
                            follow_symlinks=False
                        )
                        if (st.st_dev, st.st_ino) != self._out_dir:
                            subdirs.append(relative)
                        continue
                    stem, ext = os.path.splitext(entry.name)
                    if ext.lower() not in AUDIO_SUFFIXES:
                        if entry.is_symlink() and entry.is_dir():
                            self.ignored["links to folders"] += 1
                        else:
                            self.ignored[_suffix_key(entry.name)] += 1
                        continue
                    regular = entry.is_file()
                except OSError as e:
                    self.found += 1
                    error = f"{os.path.join(self._settings.in_dir, relative)}: {e.strerror}"
                    self.failures.append(Record(relative, "", "failed", error=error))
                    continue
                stem_path = os.path.join(relative_dir, stem)
                if not self._in_shard(stem_path):
                    continue
                self.found += 1
                if not regular:
                    self.failures.append(self._not_a_file(relative, stem_path, entry))
                    continue
                yield relative_dir, relative, stem_path, entry
            stack.extend(reversed(subdirs))
        self.finished = True

    def _not_a_file(self, relative: str, stem_path: str, entry: os.DirEntry[str]) -> Record:
        source = os.path.join(self._settings.in_dir, relative)
        output = stem_path + "." + self._settings.output_format
        if entry.is_symlink():
            try:
                target = os.readlink(entry.path)
            except OSError:
                target = "?"
            what = "does not exist" if not os.path.exists(entry.path) else "is not a regular file"
            error = f"{source}: a link to {target}, which {what}"
        elif entry.is_dir():
            error = f"{source}: a directory with an audio file's name"
        else:
            error = f"{source}: not a regular file"
        return Record(relative, output, "failed", error=error)

    def count(self) -> None:
        """Walks the tree only to count its audio files (`found`, then `finished`)."""
        for _ in self._audio():
            pass

    def __iter__(self) -> Iterator[Task]:
        suffix = "." + self._settings.output_format
        claimed: dict[str, str] = {}  # output name -> the input that has it, in one directory
        last_dir = None
        for relative_dir, relative, stem_path, entry in self._audio():
            if relative_dir != last_dir:
                claimed.clear()
                last_dir = relative_dir
            output = stem_path + suffix
            source = os.path.join(self._settings.in_dir, relative)
            if output in claimed:
                error = f"{source}: its output {output} is that of {claimed[output]} too"
                self.failures.append(Record(relative, output, "failed", error=error))
                continue
            claimed[output] = relative
            try:
                st = entry.stat()
            except OSError as e:
                self.failures.append(Record(relative, output, "failed", error=f"{source}: {e.strerror}"))
                continue
            yield Task(relative, output, st.st_size, secrets.token_hex(6))


def _same_input(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino, a.st_size, a.st_mtime_ns) == (b.st_dev, b.st_ino, b.st_size, b.st_mtime_ns)


def convert_task(settings: Settings, task: Task, out: OutputDir) -> Record:
    """Skips or converts one file; a failure, whatever its cause, is a record, never an
    exception (only an interrupt or a termination goes through)."""
    source = os.path.join(settings.in_dir, task.path)
    record = Record(task.path, task.output, "failed")
    folder = None
    try:
        head, name = os.path.split(task.output)
        try:
            before = os.stat(source)
        except OSError as e:
            raise CliError(f"cannot open {source}: {e.strerror}") from None
        mtime_ns = stamp(before, settings.channel)
        if not settings.force:
            folder = out.folder(head, create=False)
            if folder is not None and up_to_date(
                folder, name, mtime_ns, settings.rate, settings.channels, settings.dtype, settings.output_format
            ):
                record.status = "skipped"
                return record
            if folder is not None:
                folder.close()
        folder = out.folder(head, create=True)
        assert folder is not None
        target = folder

        def unchanged() -> None:
            try:
                after = os.stat(source)
            except OSError:
                after = None
            if after is None or not _same_input(before, after):
                raise CliError(f"{source} changed while it was converted; its output was not written")

        def write(fill: Fill) -> None:
            target.write(
                name,
                temp_name(name, task.token),
                fill,
                force=settings.force,
                source=before,
                mtime_ns=mtime_ns,
                before_rename=unchanged,
            )

        done = convert_file(
            source,
            os.path.join(settings.out_dir, task.output),
            settings.rate,
            settings.channels,
            settings.dtype,
            force=settings.force,
            allow_truncated=settings.allow_truncated,
            output_format=settings.output_format,
            keep_truncated=False,
            sync=False,
            channel=settings.channel,
            write=write,
        )
    except (CliError, WavError) as e:
        record.error = str(e)
    except MemoryError as e:
        record.error = f"{source}: {str(e) or 'out of memory'}"
        record.out_of_memory = True
    except OSError as e:
        record.error = f"{e.filename or source}: {e.strerror or e}"
    except Exception as e:  # a fault beneath this tool (a decoder's, say): this file's alone
        record.error = f"{source}: {one_line(e)}"
    else:
        assert done.error is None  # keep_truncated=False: a truncated input raised above
        record.status = "converted"
        record.frames = done.result.frames
        record.seconds = done.result.frames / settings.rate
        record.warnings = tuple(done.warnings)
    finally:
        if folder is not None:
            folder.close()
    return record


# ---- worker processes --------------------------------------------------------------

_busy = False  # a worker is converting: SIGTERM unwinds it, removing the temporary file


def _on_term_in_worker(signum: int, frame: FrameType | None) -> None:
    if _busy:
        _on_fatal_signal(signum, frame)
    os._exit(128 + signum)


def _die_with_parent(parent: int) -> None:
    """Linux: SIGTERM when the parent dies, whatever kills it. Elsewhere the worker sees
    its pipe end instead, as it does here too between files."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # it died before the call
        os._exit(128 + signal.SIGTERM)


def _worker_main(conn: Connection, settings: Settings, inherited: list[int], parent: int) -> None:
    """Converts each task the parent sends and sends back its record, until None.
    Interrupts are the parent's to handle: it ends the workers by SIGTERM."""
    global _busy
    for fd in inherited:  # the parent's ends of every pipe: the pipe must end with the parent
        try:
            os.close(fd)
        except OSError:
            pass
    _die_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for sig in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if sig is not None and signal.getsignal(sig) is not signal.SIG_IGN:  # nohup stays
            signal.signal(sig, _on_term_in_worker)
    try:  # standard output is the parent's (a report, a pipeline): not held by a worker
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass
    wav_module.numpy_for_any_length = True  # the import is paid once for many files
    try:
        _load_extension()
        import sonoweave

        out = OutputDir(settings.out_dir)
        while (task := conn.recv()) is not None:
            tables = sonoweave.table_count()
            _busy = True
            record = convert_task(settings, task, out)
            _busy = False
            if record.out_of_memory and tables and not task.retried:
                # Tables built for earlier files fill the budget: a fresh worker has none.
                conn.send(Record(task.path, task.output, "again"))
                return
            conn.send(record)
    except Terminated as e:
        os._exit(128 + e.signum)
    except (EOFError, OSError, KeyboardInterrupt):
        pass  # the parent went away


def _context() -> Any:
    """fork where it is safe (Linux: the parent holds no lock a worker needs); spawn elsewhere."""
    if sys.platform == "linux":
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


class Worker:
    def __init__(self, settings: Settings, others: list[Worker]) -> None:
        context = _context()
        self.conn, child = multiprocessing.Pipe()
        forked = context.get_start_method() == "fork"
        inherited = [w.conn.fileno() for w in others if not w.conn.closed] + [self.conn.fileno()] if forked else []
        self.process: BaseProcess = context.Process(
            target=_worker_main, args=(child, settings, inherited, os.getpid()), daemon=True
        )
        self.process.start()
        child.close()
        self.tasks: deque[Task] = deque()  # sent, in the order it converts them
        self.closed = False
        self.retiring = False  # it has asked to be replaced: it takes no more files

    def wants(self) -> bool:
        """Whether to hand it another file now."""
        if self.retiring:
            return False
        return len(self.tasks) < TASKS_PER_WORKER and sum(t.size for t in self.tasks) < AHEAD_BYTES

    def receive(self) -> Record | None:
        """A record the worker has sent, if one is there; `closed` once the pipe ends."""
        try:
            if not self.closed and self.conn.poll():
                record: Record = self.conn.recv()
                return record
        except (EOFError, OSError):
            self.closed = True
        return None

    def stop(self, how: int) -> None:
        """Ends the worker by `how`: SIGTERM (it removes its temporary file first)."""
        if self.process.is_alive() and self.process.pid is not None:
            try:
                os.kill(self.process.pid, how)
            except ProcessLookupError:
                pass


def _died(worker: Worker) -> str:
    code = worker.process.exitcode
    if code is not None and code < 0:
        try:
            how = f"of {signal.Signals(-code).name}"
        except ValueError:
            how = f"of signal {-code}"
    else:
        how = f"with status {code}"
    return f"the worker process converting it died {how}"


def run_workers(settings: Settings, walk: Walk, jobs: int, progress: Progress) -> Generator[Record]:
    """The record of every task of `walk`, converted by `jobs` worker processes, as they
    finish. A worker that dies fails the file it was converting; a new one takes its place."""
    tasks = iter(walk)
    out = OutputDir(settings.out_dir)
    workers: list[Worker] = []
    for _ in range(jobs):
        workers.append(Worker(settings, workers))
    progress.start()
    pending: deque[Task] = deque()  # handed back by a dead worker, to send again

    def next_task() -> Task | None:
        if pending:
            return pending.popleft()
        return next(tasks, None)

    try:
        more = True
        while True:
            for worker in workers:
                while more and worker.wants():
                    task = next_task()
                    if task is None:
                        more = False
                        break
                    worker.tasks.append(task)
                    try:
                        worker.conn.send(task)
                    except OSError:
                        break  # it died: the task goes to another once that is seen

            yield from _drain(walk)
            if not any(w.tasks for w in workers):
                break
            wait([w.conn for w in workers] + [w.process.sentinel for w in workers], PROGRESS_INTERVAL)
            progress.draw()
            for i, worker in enumerate(workers):
                dead = not worker.process.is_alive()  # then all it sent is in the pipe
                while (record := worker.receive()) is not None:
                    task = worker.tasks.popleft()
                    if record.status == "again":  # it ends: its files go to the next, this one first
                        worker.tasks.appendleft(Task(task.path, task.output, task.size, task.token, retried=True))
                        worker.retiring = True
                        continue
                    yield record
                if dead or worker.closed:
                    worker.process.join()
                    if worker.tasks and worker.process.exitcode != 0:
                        task = worker.tasks.popleft()
                        out.remove_temp(task.output, task.token)
                        source = os.path.join(settings.in_dir, task.path)
                        yield Record(task.path, task.output, "failed", error=f"{source}: {_died(worker)}")
                    if worker.tasks:
                        pending.extendleft(reversed(worker.tasks))  # sent again first, in order
                        more = True
                    worker.conn.close()
                    workers[i] = Worker(settings, workers)
        for worker in workers:
            try:
                worker.conn.send(None)
            except OSError:
                pass  # it has gone: nothing was left for it
        for worker in workers:
            worker.process.join()
    finally:
        for worker in workers:  # an interrupted run: each worker removes its temporary file
            worker.stop(signal.SIGTERM)
        for worker in workers:
            worker.process.join(STOP_SECONDS)
            if worker.process.is_alive():
                worker.stop(getattr(signal, "SIGKILL", signal.SIGTERM))
                worker.process.join()
            worker.conn.close()


def _drain(walk: Walk) -> Iterator[Record]:
    while walk.failures:
        yield walk.failures.popleft()


# ---- progress and summary ----------------------------------------------------------


class Progress:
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
        self.converted = self.skipped = self.failed = 0
        self.seconds = 0.0  # audio converted, in output time

    def start(self) -> None:
        """Starts the count once the workers are forked: a fork is best made before any thread."""
        if self._enabled:
            threading.Thread(target=self._tally.count, name="sonoweave-count", daemon=True).start()

    def count(self, record: Record) -> None:
        if record.status == "converted":
            self.converted += 1
            self.seconds += record.seconds or 0.0
        elif record.status == "skipped":
            self.skipped += 1
        else:
            self.failed += 1

    def _status(self, elapsed: float) -> str:
        done = self.converted + self.skipped + self.failed
        hours = self.seconds / 3600
        speed = hours / elapsed if elapsed > 0 else 0.0
        total = f"{self._tally.found}" if self._tally.finished else f"{self._tally.found}+"
        line = f"{PROG}: {done} of {total} files"
        if self.skipped or self.failed:
            line += f" ({self.skipped} skipped, {self.failed} failed)"
        line += f", {hours:.2f} h of audio, {speed:.2f} h/s"
        worked = self.converted + self.failed  # skipped files take no time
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

    def summary(self) -> None:
        """One line that ends every run, on a terminal or not."""
        elapsed = time.monotonic() - self._start
        hours = self.seconds / 3600
        speed = hours / elapsed if elapsed > 0 else 0.0
        files = self.converted + self.skipped + self.failed
        line = (
            f"{PROG}: {files} files: {self.converted} converted, {self.skipped} skipped "
            f"(up to date), {self.failed} failed; {hours:.2f} h of audio in "
            f"{elapsed:.1f} s ({speed:.2f} h/s)"
        )
        if self._walk.ignored:
            counts = sorted(self._walk.ignored.items(), key=lambda kv: (-kv[1], kv[0]))
            line += "; ignored: " + ", ".join(f"{n} {what}" for what, n in counts)
        print(line, file=sys.stderr)


# ---- the run -----------------------------------------------------------------------


def _out_dir(in_dir: str, out_dir: str) -> None:
    """Makes OUT_DIR if need be; refuses one that is not a directory, is IN_DIR or holds it."""
    if out_dir == "-":
        raise CliError("a directory IN needs a directory OUT, not standard output")
    try:
        os.makedirs(out_dir, exist_ok=True)
    except FileExistsError:
        raise CliError(f"{out_dir} is not a directory: a directory IN needs a directory OUT") from None
    except OSError as e:
        raise CliError(f"cannot make {out_dir}: {e.strerror}") from None
    if not os.path.isdir(out_dir):
        raise CliError(f"{out_dir} is not a directory: a directory IN needs a directory OUT")
    if os.path.samefile(in_dir, out_dir):
        raise CliError(f"{out_dir} is {in_dir}: the outputs would replace the inputs")
    inner, outer = os.path.realpath(in_dir), os.path.realpath(out_dir)
    if os.path.commonpath([inner, outer]) == outer:
        raise CliError(f"{in_dir} is inside {out_dir}: the outputs could replace the inputs")


def _open_report(path: str | None) -> TextIO | None:
    if path is None:
        return None
    if path == "-":
        return sys.stdout
    try:
        return open(path, "w", encoding="utf-8")
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}") from None


def run_tree(args: argparse.Namespace) -> int:
    """Converts the tree IN into OUT; 1 if any file failed, else 0."""
    settings = Settings(
        in_dir=args.input,
        out_dir=args.output,
        rate=args.rate,
        channels=args.channels,
        dtype="f32" if args.dtype == "f32" else "i16",
        output_format=format_of(args, ""),
        force=args.force,
        allow_truncated=args.allow_truncated,
        channel=args.channel,
    )
    # The format is refused once for the run rather than once for every file.
    if settings.output_format == "flac":
        check_flac_output(settings.rate, settings.channels, settings.dtype, settings.out_dir)
    else:
        check_output_format(settings.rate, settings.channels, settings.dtype)
    _out_dir(settings.in_dir, settings.out_dir)
    preload()
    report = _open_report(args.report)
    walk = Walk(settings, args.shard)
    progress = Progress(walk, Walk(settings, args.shard), args.progress or sys.stderr.isatty())
    jobs: int = args.jobs or default_jobs()
    records = run_workers(settings, walk, jobs, progress)
    try:
        for record in records:
            progress.count(record)
            if record.error or record.warnings:
                progress.clear()
                for text in record.warnings:
                    _warn(text)
                if record.error:
                    print(f"{PROG}: error: {record.error}", file=sys.stderr)
            if report is not None:
                report.write(record.json() + "\n")
                report.flush()
            progress.draw()
    finally:
        records.close()  # an interrupted run ends its workers here
        progress.clear()
        if report is not None and report is not sys.stdout:
            report.close()
    progress.summary()
    return 1 if progress.failed else 0
