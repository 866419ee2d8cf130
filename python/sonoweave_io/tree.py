"""A directory run: every audio file of a tree, each a record.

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

import hashlib
import os
from collections import Counter, deque
from collections.abc import Callable, Generator, Iterator
from dataclasses import dataclass

from .errors import ConversionError, one_line
from .files import convert_file
from .formats import AUDIO_SUFFIXES, OutputFormat, preload
from .outputs import Fill, OutputDir, new_token
from .records import Record, Summary, Task
from .resume import stamp, up_to_date
from .settings import Settings


@dataclass(frozen=True)
class Job:
    """A directory run: the tree IN_DIR converted into OUT_DIR as `settings` say."""

    in_dir: str
    out_dir: str
    settings: Settings

    @property
    def output_format(self) -> OutputFormat:
        return self.settings.format or "wav"


def shard_of(relative: str, count: int) -> int:
    """Which of `count` shards the file at `relative` (its path less the suffix, with
    os.sep or "/" between parts) belongs to."""
    key = relative.replace(os.sep, "/").encode("utf-8", "surrogateescape")
    return int.from_bytes(hashlib.blake2b(key, digest_size=8).digest(), "big") % count


def _suffix_key(name: str) -> str:
    suffix = os.path.splitext(name)[1].lower()
    return suffix or "(no suffix)"


class Walk:
    """The tasks of IN_DIR in name order, depth first; what it passes over is counted,
    and what fails on the way (an unreadable directory, an audio name that is not a file,
    a second input for one output) waits in `failures`."""

    def __init__(self, job: Job, shard: tuple[int, int] | None) -> None:
        self._job = job
        self._shard = shard
        out = os.stat(job.out_dir)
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
            directory = os.path.join(self._job.in_dir, relative_dir)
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
                    if entry.is_symlink() and entry.is_dir():
                        self.ignored["links to folders"] += 1
                        continue
                    if ext.lower() not in AUDIO_SUFFIXES:
                        self.ignored[_suffix_key(entry.name)] += 1
                        continue
                    regular = entry.is_file()
                except OSError as e:
                    self.found += 1
                    error = f"{os.path.join(self._job.in_dir, relative)}: {e.strerror}"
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
        source = os.path.join(self._job.in_dir, relative)
        output = stem_path + "." + self._job.output_format
        if entry.is_symlink():
            try:
                target = os.readlink(entry.path)
            except OSError:
                target = "?"
            what = "does not exist" if not os.path.exists(entry.path) else "is not a regular file"
            error = f"{source}: a link to {target}, which {what}"
        else:
            error = f"{source}: not a regular file"
        return Record(relative, output, "failed", error=error)

    def count(self) -> None:
        """Walks the tree only to count its audio files (`found`, then `finished`)."""
        for _ in self._audio():
            pass

    def __iter__(self) -> Iterator[Task]:
        suffix = "." + self._job.output_format
        claimed: dict[str, str] = {}  # output name -> the input that has it, in one directory
        last_dir = None
        for relative_dir, relative, stem_path, entry in self._audio():
            if relative_dir != last_dir:
                claimed.clear()
                last_dir = relative_dir
            output = stem_path + suffix
            source = os.path.join(self._job.in_dir, relative)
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
            yield Task(relative, output, st.st_size, new_token())


def _same_input(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino, a.st_size, a.st_mtime_ns) == (b.st_dev, b.st_ino, b.st_size, b.st_mtime_ns)


def convert_task(job: Job, task: Task, out: OutputDir) -> Record:
    """Skips or converts one file; a failure, whatever its cause, is a record, never an
    exception (only an interrupt or a termination goes through)."""
    settings = job.settings
    source = os.path.join(job.in_dir, task.path)
    record = Record(task.path, task.output, "failed")
    folder = None
    try:
        head, name = os.path.split(task.output)
        try:
            before = os.stat(source)
        except OSError as e:
            raise ConversionError(f"cannot open {source}: {e.strerror}") from None
        mtime_ns = stamp(before, settings.channel)
        folder = out.folder(head, create=True)
        assert folder is not None
        target = folder
        if not settings.force and up_to_date(
            folder, name, mtime_ns, settings.rate, settings.channels, settings.dtype, job.output_format
        ):
            record.status = "skipped"
            return record

        def unchanged() -> None:
            try:
                after = os.stat(source)
            except OSError:
                after = None
            if after is None or not _same_input(before, after):
                raise ConversionError(f"{source} changed while it was converted; its output was not written")

        def write(fill: Fill) -> None:
            target.write(
                name,
                fill,
                force=settings.force,
                token=task.token,
                source_mode=before.st_mode,
                input_id=(before.st_dev, before.st_ino),
                mtime_ns=mtime_ns,
                before_rename=unchanged,
            )

        done = convert_file(
            source,
            os.path.join(job.out_dir, task.output),
            settings,
            keep_truncated=False,
            sync=False,
            write=write,
        )
    except ConversionError as e:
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


def default_jobs() -> int:
    """The CPUs this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def _prepare_out_dir(in_dir: str, out_dir: str) -> None:
    """Makes OUT_DIR if need be; refuses one that is not a directory, is IN_DIR or holds it."""
    if out_dir == "-":
        raise ConversionError("a directory IN needs a directory OUT, not standard output")
    try:
        os.makedirs(out_dir, exist_ok=True)
    except FileExistsError:
        raise ConversionError(f"{out_dir} is not a directory: a directory IN needs a directory OUT") from None
    except OSError as e:
        raise ConversionError(f"cannot make {out_dir}: {e.strerror}") from None
    if not os.path.isdir(out_dir):
        raise ConversionError(f"{out_dir} is not a directory: a directory IN needs a directory OUT")
    if os.path.samefile(in_dir, out_dir):
        raise ConversionError(f"{out_dir} is {in_dir}: the outputs would replace the inputs")
    inner, outer = os.path.realpath(in_dir), os.path.realpath(out_dir)
    try:
        holds = os.path.commonpath([inner, outer]) == outer
    except ValueError:  # Windows: on two drives
        holds = False
    if holds:
        raise ConversionError(f"{in_dir} is inside {out_dir}: the outputs could replace the inputs")


class TreeRun:
    """A directory run, checked and ready: its walk (which counts what it passes over) and
    the records its workers send back."""

    def __init__(
        self,
        in_dir: str,
        out_dir: str,
        settings: Settings,
        *,
        jobs: int | None = None,
        shard: tuple[int, int] | None = None,
    ) -> None:
        self.job = Job(in_dir, out_dir, settings)
        if not os.path.isdir(in_dir):
            raise ConversionError(f"{in_dir} is not a directory")
        # The format is refused once for the run rather than once for every file.
        settings.check(self.job.output_format, out_dir)
        _prepare_out_dir(in_dir, out_dir)
        preload()
        self.shard = shard
        self.walk = Walk(self.job, shard)
        self.jobs = jobs or default_jobs()

    def records(
        self, started: Callable[[], None] = lambda: None, tick: Callable[[], None] = lambda: None
    ) -> Generator[Record]:
        """Every file's record, as the workers finish them (close() ends the workers)."""
        from .workers import run_workers

        return run_workers(self.job, iter(self.walk), self._failures, self.jobs, convert_task, started, tick)

    def _failures(self) -> Iterator[Record]:
        while self.walk.failures:
            yield self.walk.failures.popleft()


def convert_tree(
    in_dir: str | os.PathLike[str],
    out_dir: str | os.PathLike[str],
    settings: Settings,
    *,
    jobs: int | None = None,
    shard: tuple[int, int] | None = None,
    on_record: Callable[[Record], None] | None = None,
) -> Summary:
    """Converts every audio file under `in_dir` into the same relative path under
    `out_dir`, as the command line's directory run does (the same walk, workers, resume
    rules and records): `jobs` worker processes (default: the CPUs this process may use),
    the part `shard` = (K, N) of the tree. `on_record` gets each file's Record as it
    finishes. Raises ConversionError for settings or directories that cannot be used."""
    run = TreeRun(os.fspath(in_dir), os.fspath(out_dir), settings, jobs=jobs, shard=shard)
    summary = Summary()
    records = run.records()
    try:
        for record in records:
            summary.count(record)
            if on_record is not None:
                on_record(record)
    finally:
        records.close()
    summary.ignored = dict(run.walk.ignored)
    return summary
