import collections
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sonoweave
from sonoweave import Converter
from support import (INTERPRETER, OUT_OF_RANGE, Outer, SequenceOf, linux_only, not_an_integer, not_converted, run_fresh,
                     too_large, unless_sanitized)

# Each snippet runs in a new interpreter, whose registry starts empty. `attempt`
# records an exception's type and text in place of a result.
PRELUDE = """
import gc
import sonoweave
from sonoweave import Converter, prewarm, table_count

def attempt(f, *args):
    try:
        f(*args)
        return None
    except Exception as e:
        return (type(e).__name__, str(e))
"""


def table_mib(in_rate, out_rate):
    """The MiB a table takes, as the library states it when a zero budget refuses it."""
    proc = subprocess.run([sys.executable, "-c", f"import sonoweave; sonoweave.prewarm([({in_rate}, {out_rate})])"],
                          env={**os.environ, "SONOWEAVE_TABLE_BUDGET_MB": "0"}, capture_output=True, text=True,
                          timeout=60)
    return int(re.search(r"the table for the ratio \d+:\d+ needs (\d+) MiB", proc.stderr).group(1))


class TestCount:
    def test_fresh_process_starts_empty(self, fresh):
        assert fresh(PRELUDE + "print((table_count(), prewarm([]), prewarm(()), table_count()))") == (
            0, 0, 0, 0)

    @pytest.mark.parametrize(
        "pairs, count",
        [
            ([(44100, 48000), (48000, 44100)], 2),
            ([(8000, 16000), (24000, 48000)], 1),
            ([(16000, 48000), (48000, 16000)], 2),
            ([(16000, 48000), (32000, 48000), (16000, 32000)], 3),  # same up, same down
            ([(44100, 48000), (88200, 96000), (22050, 24000), (147, 160)], 1),
            ([(16000, 48000), (16000, 48000)], 1),
            ([(48000, 48000), (0, 16000), (16000, 0), (0, 0)], 0),
            ([(0, 16000), (16000, 8000), (8000, 8000)], 1),
            ([(4294967294, 2147483647), (2, 1)], 1),  # both reduce to 2:1
            ([(4294967295, 4294967295)], 0),
        ],
        ids=repr,
    )
    def test_prewarm_counts(self, fresh, pairs, count):
        result = fresh(PRELUDE + f"print((prewarm({pairs!r}), prewarm({pairs!r}), table_count()))")
        assert result == (count, count, count)

    def test_prewarm_returns_the_process_total(self, fresh):
        result = fresh(PRELUDE + """
a = prewarm([(16000, 48000)])
b = prewarm([(48000, 16000)])
c = prewarm([(16000, 48000), (48000, 16000)])
print((a, b, c, table_count()))
""")
        assert result == (1, 2, 2, 2)

    def test_converters_share_tables_by_ratio(self, fresh):
        result = fresh(PRELUDE + """
counts = []
def step(*args):
    keep.append(Converter(*args))
    counts.append(table_count())
keep = []
step(22050, 1, 44100, 1)      # 2:1, new
step(8000, 2, 16000, 6)       # 2:1 again
step(44100, 1, 48000, 2)      # 160:147, new
step(88200, 2, 96000, 1)      # 160:147 again
step(48000, 1, 44100, 1)      # 147:160, new
step(48000, 2, 48000, 1)      # equal rates: no table
step(2**32 - 1, 1, 2**32 - 1, 1)
del keep[:]
gc.collect()
counts.append(table_count())
counts.append(prewarm([(44100, 48000), (22050, 44100)]))
print(counts)
""")
        assert result == [1, 1, 2, 2, 3, 3, 3, 3, 3]

    def test_construction_after_prewarm_builds_nothing(self, fresh):
        result = fresh(PRELUDE + """
a = prewarm([(16000, 48000)])
c = Converter(16000, 1, 48000, 1)
d = Converter(32000, 2, 96000, 2, "f32")
print((a, table_count()))
""")
        assert result == (1, 1)

    # A refused construction builds nothing: every row of CONSTRUCTOR_ERRORS in
    # test_converter.py is tried in a fresh interpreter too.

    @linux_only
    @unless_sanitized("AddressSanitizer reserves its shadow memory beyond any address-space limit")
    def test_failed_build_leaves_registry_healthy(self, fresh):
        # The address space is capped above its current size by a third of what the
        # library says a 48000:44101 table needs: that table cannot be had, while the
        # interpreter's own small allocations still can.
        headroom = table_mib(48000, 44101) * 2**20 // 3
        result = fresh(PRELUDE + f"""
import re, resource
def capped(f, *args):
    vm = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm * 1024 + {headroom}, hard))
    try:
        return attempt(f, *args)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
steps = [capped(prewarm, [(16000, 48000), (48000, 44101)]), table_count(),
         capped(Converter, 44101, 1, 48000, 1), table_count()]
steps += [prewarm([(48000, 44101)]), Converter(44101, 1, 48000, 1).latency_samples, table_count()]
print(steps)
""")
        assert result == [("MemoryError", ""), 1, ("MemoryError", ""), 1, 2, 16, 3]

    @linux_only
    def test_forked_child_inherits_tables(self, fresh):
        result = fresh(PRELUDE + """
import os
prewarm([(44100, 48000), (16000, 48000)])
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        seen = table_count()
        Converter(44100, 1, 48000, 1)        # inherited: nothing built
        after_inherited = table_count()
        prewarm([(48000, 16000)])            # the child's own
        os.write(w, repr((seen, after_inherited, table_count())).encode())
    finally:
        os._exit(0)
os.close(w)
child = os.read(r, 4096).decode()
os.waitpid(pid, 0)
print((eval(child), table_count()))
""")
        assert result == ((2, 2, 3), 2)


# ---- refused prewarm calls ----------------------------------------------------------
# (pairs, exception, its exact text or INTERPRETER). Every row is tried in one fresh
# interpreter whose registry starts empty, and must leave it empty: the good pairs
# before a bad one are not built either.

LENGTH = "expected tuple of length 2, but got tuple of length {}"
STR = "argument 'pairs': Can't extract `str` to `Vec`"


class Str(str):
    pass


class RaisingIter(list):
    def __iter__(self):
        yield (16000, 16000)
        raise LookupError("iteration failed")


class FailingAfterGoodPairs(list):
    def __iter__(self):
        yield from list.__iter__(self)
        raise LookupError("after the good pairs")


Pair = collections.namedtuple("Pair", "in_rate out_rate")

PREWARM_ERRORS = {
    "str": ("44100,48000", TypeError, STR),
    "empty str": ("", TypeError, STR),
    "str subclass": (Str("x"), TypeError, STR),
    "set": ({(16000, 48000)}, TypeError, not_converted("pairs", "set", "Sequence")),
    "dict": ({16000: 48000}, TypeError, not_converted("pairs", "dict", "Sequence")),
    "empty iterator": (iter([]), TypeError, not_converted("pairs", "list_iterator", "Sequence")),
    "iterator of a pair": (iter([(44100, 48000)]), TypeError, not_converted("pairs", "list_iterator", "Sequence")),
    "int": (5, TypeError, not_converted("pairs", "int", "Sequence")),
    "None": (None, TypeError, not_converted("pairs", "NoneType", "Sequence")),
    "nested class's instance": (Outer.Inner(), TypeError, not_converted("pairs", "Outer.Inner", "Sequence")),
    "list item": ([[8000, 16000]], TypeError, not_converted("pairs", "list", "PyTuple")),
    "list item after a good pair": ([(16000, 48000), [8000, 16000]], TypeError,
                                    not_converted("pairs", "list", "PyTuple")),
    "int item after a good pair": ([(16000, 16000), 7], TypeError, not_converted("pairs", "int", "PyTuple")),
    "bytes": (b"\x01\x02", TypeError, not_converted("pairs", "int", "PyTuple")),
    "a class as item": ([Pair], TypeError, not_converted("pairs", "type", "PyTuple")),
    "nested class's instance as item": ([Outer.Inner()], TypeError, not_converted("pairs", "Outer.Inner", "PyTuple")),
    "three items": ([(16000, 48000, 1)], ValueError, LENGTH.format(3)),
    "three items after a good pair": ([(16000, 48000), (8000, 16000, 1)], ValueError, LENGTH.format(3)),
    "no items": ([()], ValueError, LENGTH.format(0)),
    "one item after a good pair": ([(16000, 16000), (1,)], ValueError, LENGTH.format(1)),
    "out_rate 2**32": ([(48000, 2**32)], OverflowError, OUT_OF_RANGE),
    "in_rate 2**32": ([(2**32, 48000)], OverflowError, OUT_OF_RANGE),
    "in_rate 2**32 after a good pair": ([(16000, 48000), (2**32, 48000)], OverflowError, OUT_OF_RANGE),
    "negative": ([(-1, 48000)], OverflowError, INTERPRETER),
    "negative after a good pair": ([(16000, 48000), (-1, 48000)], OverflowError, INTERPRETER),
    "float": ([(44100.0, 48000)], TypeError, not_an_integer("pairs", "float")),
    "float after a good pair": ([(16000, 48000), (44100.0, 48000)], TypeError, not_an_integer("pairs", "float")),
    "str rate": ([(16000, "48000")], TypeError, not_an_integer("pairs", "str")),
    "item fails": (SequenceOf([(16000, 16000)], RuntimeError("item failed"), at=1), RuntimeError, "item failed"),
    "item fails with a TypeError": (SequenceOf([], TypeError("item type")), TypeError,
                                    "argument 'pairs': item type"),
    "first item fails": (SequenceOf([(1, 1)] * 3, KeyError("at item 0")), KeyError, "at item 0"),
    "iteration fails": (RaisingIter(), LookupError, "iteration failed"),
    "iteration fails after the good pairs": (FailingAfterGoodPairs([(16000, 48000), (8000, 16000)]), LookupError,
                                             "after the good pairs"),
    "ratio too large after a good pair": ([(44100, 96000), (1048577, 1)], ValueError,
                                          too_large(1048577, 1, 1048577, 1)),
    "ratio of primes near 2**32 after good pairs": ([(16000, 48000), (48000, 44101), (4294967291, 4294967279)],
                                                    ValueError, too_large(4294967291, 4294967279, 4294967291,
                                                                          4294967279)),
    "ratio 1:131073 after a good pair": ([(16000, 48000), (131073, 1)], ValueError, too_large(131073, 1, 131073, 1)),
    "ratio 131073:1 after a good pair": ([(16000, 48000), (1, 131073)], ValueError, too_large(1, 131073, 1, 131073)),
    "ratio near 2**32 after pairs of no table": ([(16000, 48000), (0, 4294967291), (4294967295, 4294967294)],
                                                 ValueError, too_large(4294967295, 4294967294, 4294967295,
                                                                       4294967294)),
    # factors of exactly 131072 pass the check; the first pair above it is the one named
    "factors of 131072, then one above": ([(131072, 1), (1, 131072), (2**31, 2**14), (3 * 2**17, 3),
                                           (131073, 131072)], ValueError, too_large(131073, 131072, 131073, 131072)),
}


@pytest.fixture(scope="module")
def prewarm_refusals():
    """{row: (exception name, its arguments, table_count() after)} from one fresh interpreter, and
    the count before the first row."""
    return run_fresh(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
        from sonoweave import prewarm, table_count
        from test_registry import PREWARM_ERRORS
        before = prewarm([(8000, 8000)])
        results = {{}}
        for name, (pairs, _, _) in PREWARM_ERRORS.items():
            try:
                prewarm(pairs)
                results[name] = None
            except Exception as e:
                results[name] = (type(e).__name__, e.args, table_count())
        print((before, results))
        """)


@pytest.mark.parametrize("name", PREWARM_ERRORS)
def test_prewarm_refused_builds_nothing(prewarm_refusals, name):
    before, results = prewarm_refusals
    _, exc, message = PREWARM_ERRORS[name]
    assert results[name] is not None, "accepted"
    kind, args, count = results[name]
    assert kind == exc.__name__
    if message is INTERPRETER:
        assert not args[0].startswith("argument")
    else:
        assert args == (message,)
    assert (before, count) == (0, 0)


# ---- the tables' design, seen through a converter ---------------------------------
#
# Input 16384 is exactly 0.5 and "f32" output is exact, so 2 * output is the exact
# sum of the taps that met the input. An impulse shows a table's taps in time order.


def impulse_response(in_rate, out_rate, at=50, frames=200):
    x = np.zeros(frames, "<i2")
    x[at] = 16384
    out = Converter(in_rate, 1, out_rate, 1, "f32").process(x.tobytes())
    return np.frombuffer(out, "<f4").astype(np.float64) * 2


@pytest.mark.parametrize(
    "in_rate, out_rate, taps",
    [
        # 2:1. Phase 1 taps 14..17 sit 3 and 1 outputs either side of the centre,
        # its taps 0 and 31 at 31 outputs.
        (8000, 16000, {-3: -0.201786, -1: 0.633074, 0: 1.0, 1: 0.633074, 3: -0.201786,
                       -31: -4.09759e-6, 31: -4.09759e-6}),
        # 3:1. Phase 1 taps 14..17 at -5, -2, 1, 4; phase 2 is phase 1 reversed.
        (16000, 48000, {-5: -0.155425, -2: 0.409411, 1: 0.824943, 4: -0.198688, 0: 1.0,
                        5: -0.155425, 2: 0.409411, -1: 0.824943, -4: -0.198688}),
    ],
    ids=["2:1", "3:1"],
)
def test_raised_rate_taps(in_rate, out_rate, taps):
    y = impulse_response(in_rate, out_rate)
    centre = int(np.argmax(y))
    assert {d: y[centre + d] for d in taps} == pytest.approx(taps, rel=2e-6, abs=1e-11)
    # 16 zero crossings each side of the centre: 32 * up + 1 taps in all
    nonzero = np.flatnonzero(y)
    up = out_rate // in_rate
    assert (centre - nonzero[0], nonzero[-1] - centre) == (16 * up, 16 * up)


def test_lowered_rate_taps():
    # 1:2: one phase of 65 taps; an output meets every other tap, so an impulse on an
    # odd and then an even input shows both halves.
    odd = impulse_response(16000, 8000, at=51)
    assert odd.max() == pytest.approx(0.4999997, rel=2e-7)
    beside = np.sort(impulse_response(16000, 8000, at=50))[-2:]
    assert beside == pytest.approx([0.316537, 0.316537], rel=2e-6)


@pytest.mark.parametrize("in_rate, out_rate, up", [(8000, 16000, 2), (16000, 48000, 3),
                                                     (8000, 40000, 5), (11025, 44100, 4)])
def test_raised_by_whole_factor_keeps_every_input_sample(in_rate, out_rate, up):
    # Phase 0 is the unit impulse at tap 16: every up-th output is an input sample, exactly.
    x = np.random.default_rng(up).integers(-32768, 32768, 300).astype("<i2")
    y = np.frombuffer(Converter(in_rate, 1, out_rate, 1).process(x.tobytes()), "<i2")
    assert len(y) == up * len(x)
    kept = y[16 * up::up]
    assert np.array_equal(kept, x[: len(kept)])


@pytest.mark.parametrize(
    "in_rate, out_rate",
    [(44100, 48000), (48000, 44100), (16000, 48000), (48000, 16000), (8000, 16000),
     (16000, 8000), (48000, 32000), (32000, 48000), (22050, 48000), (48000, 22050)],
)
def test_every_phase_has_unit_gain(in_rate, out_rate):
    # A constant reaches every phase; each must pass it unchanged.
    conv = Converter(in_rate, 1, out_rate, 1, "f32")
    y = np.frombuffer(conv.process(np.full(6000, 16384, "<i2").tobytes()), "<f4")
    settled = y[2 * conv.latency_samples + 2:]
    assert len(settled) > 1000
    assert np.abs(settled.astype(np.float64) - 0.5).max() < 1e-6
