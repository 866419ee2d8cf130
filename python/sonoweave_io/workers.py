"""Worker processes of a directory run: each converts one file at a time and sends back
its record.

- A worker is handed a second file ahead only while what it holds is short, so a long
  file never waits behind another while a worker is idle.
- A worker dies with its parent, whatever kills the parent: it holds only its own end of
  its pipe (so it reads the pipe's end), on Linux it also gets SIGTERM when the parent
  dies, and it does not hold the parent's standard output. Under nohup a hangup stays
  ignored.
- A worker that dies fails the file it was converting, named; its temporary file alone is
  removed, by the exact name the parent chose; a new worker takes its place.
- A worker whose tables for earlier files fill the table budget hands its file back and
  ends: a fresh worker, with no tables, converts it.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
from collections import deque
from collections.abc import Callable, Generator, Iterator
from multiprocessing.connection import Connection, wait
from types import FrameType
from typing import TYPE_CHECKING, Any

from . import samples
from .errors import ConversionError, extension
from .outputs import OutputDir
from .progress import PROGRESS_INTERVAL
from .records import Record, Task
from .signals import Terminated, on_fatal_signal

if TYPE_CHECKING:
    from multiprocessing.process import BaseProcess

    from .tree import Job

Convert = Callable[["Job", Task, OutputDir], Record]  # converts one file, never raising

STOP_SECONDS = 10.0  # a worker told to stop is killed when it has not stopped by then
TASKS_PER_WORKER = 2  # files handed to a worker ahead, so it never waits for the next...
AHEAD_BYTES = 8 << 20  # ...while what it holds is short: a long file is never queued behind another


_busy = False  # a worker is converting: SIGTERM unwinds it, removing the temporary file


def _on_term_in_worker(signum: int, frame: FrameType | None) -> None:
    if _busy:
        on_fatal_signal(signum, frame)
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


def _worker_main(conn: Connection, job: Job, convert: Convert, inherited: list[int], parent: int) -> None:
    """Converts each task the parent sends and sends back its record, until None.
    Interrupts are the parent's to handle: it ends the workers by SIGTERM."""
    global _busy
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for fd in inherited:  # the parent's ends of every pipe: the pipe must end with the parent
        try:
            os.close(fd)
        except OSError:
            pass
    _die_with_parent(parent)
    for sig in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if sig is not None and signal.getsignal(sig) is not signal.SIG_IGN:  # nohup stays
            signal.signal(sig, _on_term_in_worker)
    try:  # standard output is the parent's (a report, a pipeline): not held by a worker
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass
    samples.numpy_for_any_length = True  # the import is paid once for many files
    try:
        sonoweave = extension()
        out = OutputDir(job.out_dir)
        while (task := conn.recv()) is not None:
            tables = sonoweave.table_count()
            _busy = True
            record = convert(job, task, out)
            _busy = False
            if record.out_of_memory and tables and not task.retried:
                # Tables built for earlier files fill the budget: a fresh worker has none.
                conn.send(Record(task.path, task.output, "again"))
                return
            conn.send(record)
    except Terminated as e:
        os._exit(128 + e.signum)
    except ConversionError:
        os._exit(1)  # the extension would not load: each file fails, named, in the parent
    except (EOFError, OSError, KeyboardInterrupt):
        pass  # the parent went away


def _context() -> Any:
    """fork where it is safe (Linux: the parent holds no lock a worker needs); spawn elsewhere."""
    if sys.platform == "linux":
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


class Worker:
    def __init__(self, job: Job, convert: Convert, others: list[Worker]) -> None:
        context = _context()
        self.conn, child = multiprocessing.Pipe()
        forked = context.get_start_method() == "fork"
        inherited = [w.conn.fileno() for w in others if not w.conn.closed] + [self.conn.fileno()] if forked else []
        self.process: BaseProcess = context.Process(
            target=_worker_main, args=(child, job, convert, inherited, os.getpid()), daemon=True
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


def run_workers(
    job: Job,
    tasks: Iterator[Task],
    failures: Callable[[], Iterator[Record]],
    jobs: int,
    convert: Convert,
    started: Callable[[], None],
    tick: Callable[[], None],
) -> Generator[Record]:
    """The record of every task, converted by `jobs` worker processes with `convert`, as
    they finish; `failures` gives those found on the way. A worker that dies fails the
    file it was converting; a new one takes its place. `started` runs once the workers
    are forked (a fork is best made before any thread), `tick` between waits."""
    out = OutputDir(job.out_dir)
    workers: list[Worker] = []
    for _ in range(jobs):
        workers.append(Worker(job, convert, workers))
    started()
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

            yield from failures()
            if not any(w.tasks for w in workers):
                break
            wait([w.conn for w in workers] + [w.process.sentinel for w in workers], PROGRESS_INTERVAL)
            tick()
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
                        source = os.path.join(job.in_dir, task.path)
                        yield Record(task.path, task.output, "failed", error=f"{source}: {_died(worker)}")
                    if worker.tasks:
                        pending.extendleft(reversed(worker.tasks))  # sent again first, in order
                        more = True
                    worker.conn.close()
                    workers[i] = Worker(job, convert, workers)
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


