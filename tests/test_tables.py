"""The coefficient tables, one per reduced ratio and process: prewarm and table_count,
their arguments and refusals, the registry that shares each table between converters,
and the memory budget it keeps (SONOWEAVE_TABLE_BUDGET_MB)."""

import collections
import ctypes
import os
import re
import subprocess
import sys

import pytest

import sonoweave
from arguments import PREWARM_ERRORS, Pair
from sonoweave import Converter
from support import (INTERPRETER, Index, IndexRaising, LyingSequence, SequenceOf, interpreter_error, linux_only, raises,
                     run_fresh, typeerror_with_cause, unless_sanitized)



# ---- prewarm's and table_count's arguments ------------------------------------------------

BINDING = [
    (lambda: sonoweave.prewarm([], []),
     "prewarm() takes 1 positional arguments but 2 were given"),
    (lambda: sonoweave.prewarm(),
     "prewarm() missing 1 required positional argument: 'pairs'"),
    (lambda: sonoweave.prewarm(pair=[]),
     "prewarm() got an unexpected keyword argument 'pair'"),
    (lambda: sonoweave.prewarm([], pairs=[]),
     "prewarm() got multiple values for argument 'pairs'"),
    (lambda: sonoweave.prewarm("not pairs", "x"),
     "prewarm() takes 1 positional arguments but 2 were given"),
    # a key that has no UTF-8 form is unknown, and is shown as str() shows it
    (lambda: sonoweave.prewarm(**{"\ud800": []}),
     "prewarm() got an unexpected keyword argument '\ud800'"),
    # a key is its whole text: one that only starts with a parameter's name is unknown
    (lambda: sonoweave.prewarm(**{"pairs\0": []}),
     "prewarm() got an unexpected keyword argument 'pairs\x00'"),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(call, message):
    raises(TypeError, call, message)


def test_pairs_by_keyword():
    assert sonoweave.prewarm(pairs=()) == sonoweave.prewarm(())


@pytest.mark.parametrize(
    "call",
    [lambda: sonoweave.table_count(1), lambda: sonoweave.table_count(x=1)],
    ids=["positional", "keyword"],
)
def test_table_count_takes_no_arguments(call):
    with pytest.raises(TypeError, match=r"table_count\(\) takes no (arguments|keyword arguments)"):
        call()


def test_results_are_ints():
    assert type(sonoweave.table_count()) is int
    assert sonoweave.prewarm(pairs=[]) == sonoweave.table_count()
    assert type(sonoweave.prewarm(pairs=[])) is int


class FailingLen(SequenceOf):
    def __len__(self):
        raise RuntimeError("no length")


class HugeLen(SequenceOf):
    def __len__(self):
        return sys.maxsize


@pytest.mark.parametrize(
    "pairs",
    [
        [],
        (),
        [Pair(16000, 16000)],
        (Pair(in_rate=0, out_rate=48000), (48000, 0)),
        [(Index(16000), 16000), (True, True)],
        collections.deque([(8000, 8000)]),
        SequenceOf([(16000, 16000), (22050, 22050)]),
        FailingLen([(16000, 16000)]),
        HugeLen([(16000, 16000)]),
        [(2**32 - 1, 2**32 - 1)],
    ],
    ids=repr,
)
def test_pairs_accepted(pairs):
    assert sonoweave.prewarm(pairs) == sonoweave.table_count()


def test_prewarm_and_table_count_odd_but_valid():
    n = sonoweave.prewarm([])
    assert sonoweave.prewarm([(0, 48000), (48000, 48000), (7, 0)]) == n
    assert sonoweave.prewarm(LyingSequence()) >= n
    raises(TypeError, lambda: sonoweave.table_count(1))
    raises(TypeError, lambda: sonoweave.prewarm())
    raises(TypeError, lambda: sonoweave.prewarm([], []))


# ---- refused pairs ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def prewarm_refusals():
    """{row: (exception name, its arguments, table_count() after)} from one fresh interpreter, and
    the count before the first row."""
    return run_fresh("""
        from sonoweave import prewarm, table_count
        from arguments import PREWARM_ERRORS
        before = prewarm([(8000, 8000)])
        results = {}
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


@pytest.mark.parametrize(
    "pairs, function",
    [([(-1, 48000)], "PyLong_AsUnsignedLongLong"), ([(48000, 2**64)], "PyLong_AsUnsignedLongLong")],
    ids=["negative", "beyond 64 bits"],
)
def test_pairs_interpreter_overflow(pairs, function):
    value = pairs[0][0] if pairs[0][0] < 0 else pairs[0][1]
    _, message = interpreter_error(function, value, ctypes.c_ulonglong)
    with pytest.raises(OverflowError) as info:
        sonoweave.prewarm(pairs)
    assert info.value.args == (message,)


# A pair's plain TypeError is named after the argument and keeps its cause, in any pair.
WRAPPED = [
    lambda bad: sonoweave.prewarm([(16000, 16000), (bad, 16000)]),
    lambda bad: sonoweave.prewarm([(16000, bad)]),
]


@pytest.mark.parametrize("call", WRAPPED, ids=["second pair's in_rate", "out_rate"])
def test_wrapped_error_keeps_cause(call):
    error, cause = typeerror_with_cause()
    with pytest.raises(TypeError) as info:
        call(IndexRaising(error))
    wrapped = info.value
    assert type(wrapped) is TypeError and wrapped is not error
    assert wrapped.args == ("argument 'pairs': inner text",)
    assert wrapped.__cause__ is cause
    assert wrapped.__suppress_context__ is True


def test_wrapped_error_without_cause():
    error = TypeError("inner text")
    with pytest.raises(TypeError) as info:
        WRAPPED[-1](IndexRaising(error))
    assert info.value.args == ("argument 'pairs': inner text",)
    assert info.value.__cause__ is None  # never the replaced error itself


# ---- the registry -------------------------------------------------------------------------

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

    # A refused construction builds nothing: every row of CONSTRUCTOR_ERRORS
    # (arguments.py) is tried in a fresh interpreter too, by test_construction.py.

    @linux_only
    @unless_sanitized("AddressSanitizer reserves its shadow memory beyond any address-space limit")
    def test_failed_build_leaves_registry_healthy(self, fresh):
        # The address space is capped above its current size by a third of what the
        # library says a 48000:44101 table needs: that table cannot be had, while the
        # interpreter's own small allocations still can.
        headroom = table_mib(48000, 44101) * 2**20 // 3
        result = fresh(PRELUDE + f"""
import resource
from support import proc_self
def capped(f, *args):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (proc_self("VmSize") + {headroom}, hard))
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


def test_equal_rates_build_no_table():
    before = sonoweave.table_count()
    conv = Converter(4294967295, 2, 4294967295, 1)
    Converter(48000, 6, 48000, 3, "f32")
    assert sonoweave.table_count() == before
    assert conv.latency_samples == 0


# ---- the budget ---------------------------------------------------------------------------

BUDGET = 64  # MiB, for the attack below

ATTACK = """
    import random
    import sonoweave
    from sonoweave import Converter
    from support import proc_self

    sonoweave.prewarm([(44100, 48000)])
    kept = Converter(44100, 2, 48000, 2)
    before = proc_self("VmRSS")
    rng = random.Random(1)
    built = refused = 0
    messages = set()
    seen = set()
    while len(seen) < 400:
        a = rng.randrange(60000, 131072)
        b = a + rng.choice([-3, -1, 1, 3, 7])
        if (a, b) in seen:
            continue
        seen.add((a, b))
        count = sonoweave.table_count()
        try:
            Converter(a, 1, b, 1).process(bytes(4000))
            built += 1
        except MemoryError as e:
            refused += 1
            messages.add(str(e).split(" needs ")[1].split(" MiB, and ")[0].isdigit())
            assert "table memory budget of 64 MiB" in str(e), str(e)
            assert sonoweave.table_count() == count
    grown = proc_self("VmRSS") - before
    out = kept.process(bytes(4 * 4410))
    print((built, refused, grown, len(out), sonoweave.table_count(), messages))
"""


@linux_only
@unless_sanitized("AddressSanitizer's own memory hides what the tables take")
def test_hostile_ratios_stay_within_the_table_budget():
    built, refused, grown, out_len, count, messages = run_fresh(
        ATTACK, env={"SONOWEAVE_TABLE_BUDGET_MB": str(BUDGET)})
    assert built >= 1 and refused >= 390 and built + refused == 400
    assert grown < (BUDGET + 16) * 2**20, grown / 2**20
    assert out_len == 4800 * 4 and count == built + 1
    assert messages == {True}


def test_zero_budget_refuses_every_new_table_but_equal_rates_convert():
    message, out_len, count = run_fresh("""
        import sonoweave
        try:
            sonoweave.Converter(16000, 1, 48000, 1)
            print(None)
        except MemoryError as e:
            print((str(e), len(sonoweave.Converter(16000, 1, 16000, 1).process(bytes(10))),
                   sonoweave.table_count()))
    """, env={"SONOWEAVE_TABLE_BUDGET_MB": "0"})
    assert message.startswith("the table for the ratio 1:3 needs 1 MiB, and 0 MiB of the table memory budget of 0 MiB")
    assert (out_len, count) == (10, 0)
