"""Forked children: the tables they inherit from the parent's registry, the table pages
they leave shared with it, and a converter another thread of the parent held at the fork."""

import pytest

from support import BORROWED, linux_only, run_fresh, unless_sanitized

pytestmark = linux_only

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

FORK_INHERITS = """
    import os
    from sonoweave import Converter, prewarm, table_count
    prewarm([(44100, 48000), (16000, 48000)])

    def child():
        seen = table_count()
        Converter(44100, 1, 48000, 1)        # inherited: nothing built
        after_inherited = table_count()
        prewarm([(48000, 16000)])            # the child's own
        return seen, after_inherited, table_count()

    print((in_child(child), table_count()))
"""


def test_forked_child_inherits_tables():
    assert run_fresh(IN_CHILD + FORK_INHERITS) == ((2, 2, 3), 2)


FORK_TABLES = """
    import os
    import sonoweave
    from support import proc_self
    # Reduced factors near 44101 to 96000: 5.7 to 12.3 MB of coefficients each.
    PAIRS = [(48000, 44101), (44101, 48000), (96000, 44101), (44101, 22050)]

    def table_bytes(a, b):
        from math import gcd
        g = gcd(a, b)
        up, down = b // g, a // g
        return up * ((32 * max(up, down)) // up + 1) * 4

    def private_dirty():
        return proc_self("Private_Dirty", "smaps_rollup")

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
    import os, threading
    import sonoweave
    from support import BORROWED
    fmt = (44100, 2, 48000, 1, "f32")
    busy = sonoweave.Converter(*fmt)
    big = os.urandom(4_000_000)
    probe = os.urandom(48_000)
    want = sonoweave.Converter(*fmt).process(probe)
    stop = threading.Event()

    def convert():
        while not stop.is_set():
            busy.process(big)

    def held():  # whether the other thread is inside process on busy now
        try:
            busy.latency_samples
        except RuntimeError:
            return True
        return False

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

    thread = threading.Thread(target=convert)
    thread.start()
    # Each fork follows a moment at which the other thread was seen inside process; it
    # may have left the call since. Five children at least, and more until one has
    # found busy held: the bound only ends a run in which the GIL were never released.
    results = []
    while len(results) < 5 or (BORROWED not in {state for _, state in results} and len(results) < 200):
        while not held():
            pass
        results.append(in_child(child))
    stop.set()
    thread.join()
    print(results)
"""


@pytest.mark.slow
def test_fork_while_another_thread_converts():
    results = run_fresh(IN_CHILD + FORK_WHILE_CONVERTING)
    assert all(ok for ok, _ in results), results
    assert {state for _, state in results} <= {"free", BORROWED}
    # The fork caught the other thread inside process at least once: in the child
    # that converter stays held, and everything else works.
    assert BORROWED in {state for _, state in results}
