"""Threads and fork: converters sharing tables across threads, two threads on one
converter, the registry filled concurrently, and tables shared with forked children."""

import functools
import hashlib
import io
import random
import sys
import threading

import numpy as np
import pytest

from sonoweave import Converter
from support import BORROWED, MUTABLY_BORROWED, linux_only, run_fresh, unless_sanitized


def signal(nbytes, seed):
    return np.random.default_rng(seed).integers(-32768, 32768, nbytes // 2, dtype=np.int16).tobytes()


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
            mine.append((fmt, cut(signal(rng.randrange(20000, 120000) & ~1, t * 100 + k), rng)))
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
    pool = signal(400_000, 3)
    long_call = signal(8_000_000, 4)  # some milliseconds of work, without the GIL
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


# ---- fork ------------------------------------------------------------------------------

# Prepended to the fork scripts: runs child() in a forked process and returns its
# result, passed back through a pipe as its repr.
IN_CHILD = """
    def in_child(child):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                os.write(w, repr(child()).encode())
            finally:
                os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            result = eval(f.read())
        assert os.waitpid(pid, 0)[1] == 0
        return result
"""

FORK_TABLES = """
    import os, sys
    import sonoweave
    # Reduced factors near 44101 to 96000: 5.7 to 12.3 MB of coefficients each.
    PAIRS = [(48000, 44101), (44101, 48000), (96000, 44101), (44101, 22050)]

    def table_bytes(a, b):
        from math import gcd
        g = gcd(a, b)
        up, down = b // g, a // g
        return up * ((32 * max(up, down)) // up + 1) * 4

    def private_dirty():
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("Private_Dirty:"):
                    return int(line.split()[1]) * 1024

    sonoweave.prewarm(PAIRS)
    tables = sum(table_bytes(a, b) for a, b in PAIRS)
    # 100,000 mono frames cover every phase of every table (up to 96000 inputs).
    pcm = os.urandom(200_000)
    chunks = [memoryview(pcm)[i:i + 9_600] for i in range(0, len(pcm), 9_600)]

    def child():
        sonoweave.Converter(8000, 1, 8000, 1).process(pcm[:4096])  # warm the code paths
        private_dirty()
        before = private_dirty()
        for a, b in PAIRS:
            conv = sonoweave.Converter(a, 1, b, 1, "f32")
            for c in chunks:
                conv.process(c)
            del conv
        after = private_dirty()
        # The measure itself: a fresh buffer of the tables' size does show up.
        filler = bytearray(b"x" * tables)
        with_filler = private_dirty()
        return after - before, with_filler - after

    results = []
    for _ in range(3):
        results.append(in_child(child))
    print((tables, results))
"""


@pytest.mark.slow
@linux_only
@unless_sanitized("private memory under AddressSanitizer includes its own")
def test_forked_children_leave_table_pages_shared():
    tables, results = run_fresh(IN_CHILD + FORK_TABLES)
    print(f"tables {tables / 2**20:.1f} MiB; child growth (converting, filler) in KiB:",
          [(g // 1024, f // 1024) for g, f in results])
    assert tables > 25 * 2**20
    for growth, filler in results:
        assert filler > 0.9 * tables  # the measure sees private pages
        assert growth < 0.05 * tables


FORK_WHILE_CONVERTING = """
    import os, threading, time
    import sonoweave
    fmt = (44100, 2, 48000, 1, "f32")
    busy = sonoweave.Converter(*fmt)
    big = os.urandom(4_000_000)
    probe = os.urandom(48_000)
    want = sonoweave.Converter(*fmt).process(probe)
    stop = threading.Event()
    calls = []
    def convert():
        while not stop.is_set():
            busy.process(big)
            calls.append(1)
    thread = threading.Thread(target=convert)
    thread.start()
    while not calls:
        time.sleep(0.01)

    def child():
        ok = sonoweave.Converter(*fmt).process(probe) == want
        try:
            busy.process(b"")
            state = "free"
        except RuntimeError as e:
            state = str(e)
        n = sonoweave.prewarm([(8000, 11025)])
        ok = ok and n == sonoweave.table_count() and sonoweave.Converter(8000, 1, 11025, 1).process(probe)
        return bool(ok), state

    results = []
    for _ in range(5):
        time.sleep(0.02)
        results.append(in_child(child))
    stop.set()
    thread.join()
    print(results)
"""


@pytest.mark.slow
@linux_only
def test_fork_while_another_thread_converts():
    results = run_fresh(IN_CHILD + FORK_WHILE_CONVERTING)
    assert all(ok for ok, _ in results), results
    assert {state for _, state in results} <= {"free", BORROWED}
    # The fork caught the other thread inside process at least once: in the child
    # that converter stays held, and everything else works.
    assert BORROWED in {state for _, state in results}
