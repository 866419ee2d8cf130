"""Threads: a second thread refused while another is inside process on the same
converter, distinct converters running at once, many threads on converters that share
tables, two threads taking turns on one converter, the registry filled from many threads."""

import functools
import hashlib
import io
import random
import sys
import threading

import numpy as np
import pytest

from sonoweave import Converter
from support import BORROWED, MUTABLY_BORROWED, noise, run_fresh


# ---- one converter, one call at a time -----------------------------------------------


class Repeating(threading.Thread):
    """Repeats one long call, conv.process(data) on a reset converter, until `met` is set
    or `most` calls have returned: the call another thread meets, which it can see only
    while the call has released the GIL. Counts the calls returned and those whose output
    was not `expected`."""

    def __init__(self, conv, data, expected, most=100):
        super().__init__()
        self.conv, self.data, self.expected, self.most = conv, data, expected, most
        self.returned = 0
        self.wrong = 0
        self.met = threading.Event()
        self.error = None

    def run(self):
        try:
            while self.returned < self.most and not self.met.is_set():
                self.conv.reset()
                self.wrong += self.conv.process(self.data) != self.expected
                self.returned += 1
        except BaseException as e:  # for the test's thread to report
            self.error = e


def inside_one_call(worker, action):
    """Runs action() in this thread and returns (True, its result) when the worker was
    inside one and the same call of process from before it to after it: its converter
    found mutably borrowed on both sides, and no call of the worker's returned between
    two counts taken outside those. Otherwise (False, result)."""

    def borrowed():
        try:
            worker.conv.latency_samples
        except RuntimeError as e:
            assert str(e) == MUTABLY_BORROWED
            return True
        return False

    returned = worker.returned
    if not borrowed():
        return False, None
    result = action()
    return borrowed() and worker.returned == returned, result


def meet(worker, action):
    """Runs action() inside a call of the worker's, trying again at each call until it
    has; then stops the worker. Returns action's result from inside a call, or fails
    once the worker's calls have run out (the GIL was never released)."""
    worker.start()
    try:
        while worker.is_alive():
            met, result = inside_one_call(worker, action)
            if met:
                return result
    finally:
        worker.met.set()
        worker.join()
        assert worker.error is None, worker.error
        assert worker.wrong == 0, f"{worker.wrong} of {worker.returned} calls gave another output"
    pytest.fail(f"this thread never ran while the worker was inside process ({worker.returned} calls): "
                "the GIL was held")


def test_second_thread_is_refused_while_process_runs_without_the_lock():
    # 20 s of stereo at 48 kHz: a call of some tens of milliseconds. This thread's calls
    # come inside one call of the worker's. Each either fails at once or changes nothing
    # the worker relies on (an empty buffer; a reset, which the worker makes before each
    # call), so the worker's every output is whole.
    data = np.random.default_rng(20).integers(-32768, 32768, 48000 * 2 * 20, dtype=np.int16).astype("<i2").tobytes()
    fmt = (48000, 2, 44100, 2, "f32")
    calls = {"process": lambda conv: conv.process(b""), "reset": lambda conv: conv.reset(),
             "latency": lambda conv: conv.latency_samples}
    conv = Converter(*fmt)

    def outcomes():
        said = {}
        for name, call in calls.items():
            try:
                call(conv)
                said[name] = None
            except RuntimeError as e:
                said[name] = str(e)
        return said

    refused = meet(Repeating(conv, data, Converter(*fmt).process(data)), outcomes)
    assert refused == {"process": BORROWED, "reset": BORROWED, "latency": MUTABLY_BORROWED}
    assert conv.latency_samples == 15
    assert len(conv.process(b"\x00" * 4 * 160)) == 147 * 8
    assert conv.reset() is None


def test_distinct_converters_run_in_parallel_threads():
    # A whole call of this thread's, on a converter of its own sharing the worker's
    # tables, runs inside one call of the worker's: the two run at once, and neither
    # disturbs the other's output. The worker's call is some tens of milliseconds, this
    # thread's one fiftieth of it, long enough to release the GIL too.
    data = np.random.default_rng(3).integers(-32768, 32768, 48000 * 2 * 20, dtype=np.int16).astype("<i2").tobytes()
    fmt = (48000, 2, 44100, 2, "f32")
    piece = data[:48000 * 2 * 2 * 2 // 5]
    mine = Converter(*fmt)

    def convert():
        mine.reset()
        return mine.process(piece)

    worker = Repeating(Converter(*fmt), data, Converter(*fmt).process(data))
    assert meet(worker, convert) == Converter(*fmt).process(piece)


# ---- many threads -----------------------------------------------------------------------


def cut(data, rng, most=3000):
    pieces, at = [], 0
    while at < len(data):
        n = rng.randrange(0, most)
        pieces.append(data[at:at + n])
        at += n
    return pieces


# Formats whose tables are shared: 160:147 three times, 1:3 twice, 44101:48000 twice.
FORMATS = [
    (44100, 2, 48000, 1, "i16"),
    (88200, 1, 96000, 2, "f32"),
    (22050, 3, 24000, 1, "f32"),
    (48000, 1, 16000, 2, "i16"),
    (96000, 2, 32000, 1, "f32"),
    (48000, 2, 44101, 1, "i16"),
    (96000, 1, 88202, 1, "f32"),
    (16000, 1, 16000, 2, "i16"),
]


@pytest.mark.slow
def test_many_threads_many_converters_match_serial():
    threads, per_thread, rounds = 8, 6, 10
    rng = random.Random(7)
    jobs = []  # per thread: a list of (format, pieces)
    for t in range(threads):
        mine = []
        for k in range(per_thread):
            fmt = FORMATS[(t + k) % len(FORMATS)]
            mine.append((fmt, cut(noise(rng.randrange(20000, 120000) // 2, 1, t * 100 + k), rng)))
        jobs.append(mine)

    def run(mine):
        convs = [Converter(*fmt) for fmt, _ in mine]
        outs = [[] for _ in mine]
        for step in range(max(len(p) for _, p in mine)):  # interleave this thread's converters
            for i, (_, pieces) in enumerate(mine):
                if step < len(pieces):
                    outs[i].append(convs[i].process(pieces[step]))
        return [b"".join(o) for o in outs]

    serial = [run(mine) for mine in jobs]
    for _ in range(rounds):
        results = [None] * threads
        barrier = threading.Barrier(threads)

        def worker(t):
            barrier.wait()
            results[t] = run(jobs[t])

        pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for th in pool:
            th.start()
        for th in pool:
            th.join()
        assert results == serial


@pytest.mark.slow
def test_two_threads_on_one_converter():
    """Accepted calls form one stream, refused calls never happened.

    The order of the accepted calls is read from a per-thread profile hook that is a
    C callable (print into a shared StringIO): its c_return record is written right
    after the call returns, before the thread can give up the interpreter lock. The
    threads first meet: one is refused while the other is inside a call, which can
    happen only if that call released the GIL."""
    fmt = (44100, 2, 48000, 1, "f32")
    conv = Converter(*fmt)
    pool = noise(200_000, 1, 3)
    long_call = noise(4_000_000, 1, 4)  # some milliseconds of work, without the GIL
    log = io.StringIO()
    accepted = {"A": [], "B": []}  # (op, data, digest of the output): a long call's is megabytes
    refused = {"A": 0, "B": 0}
    latency_refused = {"A": 0, "B": 0}
    target = 1500
    barrier = threading.Barrier(2)
    met = {"A": False, "B": False}  # A: done with its long calls; B: refused during one

    def attempt(tag, op, data):
        try:
            out = conv.reset() if op == "reset" else conv.process(data)
        except RuntimeError as e:
            assert str(e) == BORROWED
            refused[tag] += 1
            return False
        accepted[tag].append((op, data, None if out is None else hashlib.blake2b(out).digest()))
        return True

    def meet(tag):
        """A repeats a long call until B is refused during one: B calls process whenever it
        finds the converter mutably borrowed, which a thread running Python can find only
        while A is inside a call that released the GIL."""
        if tag == "A":
            try:
                for _ in range(1000):  # seconds of chances, which only a held GIL denies B
                    if met["B"]:
                        return
                    attempt("A", "process", long_call)
            finally:
                met["A"] = True
            return
        while not (met["A"] or met["B"]):  # no call here that the profile hook would log
            try:
                conv.latency_samples
            except RuntimeError as e:
                assert str(e) == MUTABLY_BORROWED
                latency_refused["B"] += 1
                met["B"] = not attempt("B", "process", memoryview(pool)[:4000])

    def worker(tag):
        rng = random.Random(tag)
        sys.setprofile(functools.partial(print, tag, sep="\t", file=log))
        try:
            barrier.wait()
            meet(tag)
            while len(accepted[tag]) < target:
                roll = rng.random()
                if roll < 0.1:
                    try:
                        assert conv.latency_samples == 16
                    except RuntimeError as e:
                        assert str(e) == MUTABLY_BORROWED
                        latency_refused[tag] += 1
                    continue
                op = "reset" if roll < 0.12 else "process"
                # Half the calls are too short to release the GIL and cannot collide.
                start = rng.randrange(len(pool))
                size = rng.randrange(0, 6000) if rng.random() < 0.5 else rng.randrange(6000, 240_000)
                attempt(tag, op, memoryview(pool)[start:start + size])
        finally:
            sys.setprofile(None)

    pair = [threading.Thread(target=worker, args=(tag,)) for tag in "AB"]
    for th in pair:
        th.start()
    for th in pair:
        th.join()
    assert met["B"], "B never ran while A was inside process: the GIL was held"

    order = [line.split("\t")[0] for line in log.getvalue().splitlines()
             if "\tc_return\t<built-in method " in line
             and ("method process of" in line or "method reset of" in line)]
    assert sorted(order) == ["A"] * len(accepted["A"]) + ["B"] * len(accepted["B"])

    reference, got, want = Converter(*fmt), [], []
    calls = {tag: iter(accepted[tag]) for tag in "AB"}
    for tag in order:
        op, data, out = next(calls[tag])
        if op == "reset":
            reference.reset()
            continue
        got.append(out)
        want.append(hashlib.blake2b(reference.process(data)).digest())
    assert got == want
    print(f"accepted {len(order)}, refused {refused}, latency refused {latency_refused}")


def test_registry_filled_from_many_threads():
    result = run_fresh("""
        import random, threading
        from math import gcd
        import sonoweave
        rates = [8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 44101]
        pairs = [(a, b) for a in rates for b in rates if a != b]
        def ratio(a, b):
            g = gcd(a, b)
            return (b // g, a // g)
        barrier = threading.Barrier(8)
        errors = []
        def worker(seed):
            mine = pairs[:]
            random.Random(seed).shuffle(mine)
            barrier.wait()
            try:
                for k, (a, b) in enumerate(mine):
                    if k % 5 == 0:
                        sonoweave.prewarm(mine[k:k + 3])
                    sonoweave.Converter(a, 1, b, 1).process(bytes(64))
            except BaseException as e:
                errors.append(repr(e))
        threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print((sonoweave.table_count(), len({ratio(a, b) for a, b in pairs}), errors))
    """)
    count, distinct, errors = result
    assert errors == []
    assert count == distinct
