"""The Converter class: construction and its errors, the type's surface, reset,
latency_samples and the per-instance borrow flag."""

import gc
import operator
import sys
import threading
import weakref
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import sonoweave
from sonoweave import Converter
from support import (BORROWED, DTYPE, INTERPRETER, MUTABLY_BORROWED, OUT_OF_RANGE, Index, IndexRaising, Outer,
                     not_an_integer, not_converted, raises, run_fresh, stream_through, too_large)

# ---- construction ---------------------------------------------------------------

# Every refused construction: (args, kwargs, exception, its exact text or INTERPRETER).
# Binding errors (missing, unknown or repeated arguments) are in test_boundary.py.

# Equal rates: a converter that builds no table; keywords() changes some of it.
BASE = dict(in_rate=16000, in_channels=1, out_rate=16000, out_channels=1)


def keywords(**changes):
    return (), {**BASE, **changes}


def not_text(type_name):
    return not_converted("out_dtype", type_name, "PyString")


OK = (44100, 2, 48000, 1)


def index_message():
    """The interpreter's own words for an __index__ that returns no int (3.15 reworded them)."""
    try:
        operator.index(Index("1"))
    except TypeError as e:
        return str(e)
    raise AssertionError("operator.index took a str")


NON_INT_INDEX = "argument 'in_rate': " + index_message()
CONSTRUCTOR_ERRORS = {
    # conversions, in parameter order
    "in_rate float": ((48000.0, 1, 16000, 1), {}, TypeError, not_an_integer("in_rate", "float")),
    "in_rate 2**32": ((2**32, 1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_rate 2**64-1": ((2**64 - 1, 1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_rate -1": ((-1, 1, 16000, 1), {}, OverflowError, INTERPRETER),
    "in_rate 2**64": ((2**64, 1, 16000, 1), {}, OverflowError, INTERPRETER),
    "in_rate before in_channels": ((2**32, "x", 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels str": ((48000, "2", -1, 1), {}, TypeError, not_an_integer("in_channels", "str")),
    "in_channels 65536": ((48000, 65536, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels -1": ((48000, -1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels 2**63": ((48000, 2**63, 16000, 1), {}, OverflowError, INTERPRETER),
    "out_rate index": ((48000, 1, Index(2**32), 1), {}, OverflowError, OUT_OF_RANGE),
    "out_rate before out_channels": ((48000, 1, 1.5, None), {}, TypeError, not_an_integer("out_rate", "float")),
    "out_channels None": ((48000, 1, 16000, None), {}, TypeError, not_an_integer("out_channels", "NoneType")),
    "out_channels before out_dtype": ((48000, 1, 16000, 70000, None), {}, OverflowError, OUT_OF_RANGE),
    "rate str": (("44100", 2, 48000, 1), {}, TypeError, not_an_integer("in_rate", "str")),
    "rate float": ((44100.0, 2, 48000, 1), {}, TypeError, not_an_integer("in_rate", "float")),
    "rate bytes": ((b"1", 2, 48000, 1), {}, TypeError, not_an_integer("in_rate", "bytes")),
    "rate None": ((None, 2, 48000, 1), {}, TypeError, not_an_integer("in_rate", "NoneType")),
    "rate negative": ((-44100, 2, 48000, 1), {}, OverflowError, INTERPRETER),
    "rate 2**32": ((2**32, 2, 48000, 1), {}, OverflowError, OUT_OF_RANGE),
    "rate 2**64": ((2**64, 2, 48000, 1), {}, OverflowError, INTERPRETER),
    "rate 2**200": ((44100, 2, 2**200, 1), {}, OverflowError, INTERPRETER),
    "rate __index__ raising": ((IndexRaising(lambda: ZeroDivisionError("no index")), 2, 48000, 1), {},
                               ZeroDivisionError, "no index"),
    "rate __index__ non-int": ((Index("1"), 2, 48000, 1), {}, TypeError, NON_INT_INDEX),
    "channels 65536": ((44100, 65536, 48000, 1), {}, OverflowError, OUT_OF_RANGE),
    "channels -1": ((44100, 2, 48000, -1), {}, OverflowError, OUT_OF_RANGE),
    "channels 2**100": ((44100, 2**100, 48000, 1), {}, OverflowError, INTERPRETER),
    "channels float": ((44100, 2.0, 48000, 1), {}, TypeError, not_an_integer("in_channels", "float")),
    "channels __index__ raising": ((44100, IndexRaising(lambda: ZeroDivisionError("no index")), 48000, 1), {},
                                   ZeroDivisionError, "no index"),
    "out_channels 65536, 16000 to 48000": ((16000, 1, 48000, 65536), {}, OverflowError, OUT_OF_RANGE),
    # the same by keyword, at equal rates
    "in_rate=44100.0": (*keywords(in_rate=44100.0), TypeError, not_an_integer("in_rate", "float")),
    "out_rate=48000.0": (*keywords(out_rate=48000.0), TypeError, not_an_integer("out_rate", "float")),
    "in_rate='16000'": (*keywords(in_rate="16000"), TypeError, not_an_integer("in_rate", "str")),
    "in_rate=Index('16000')": (*keywords(in_rate=Index("16000")), TypeError, NON_INT_INDEX),
    "in_rate=2**32": (*keywords(in_rate=2**32), OverflowError, OUT_OF_RANGE),
    "out_rate=2**32": (*keywords(out_rate=2**32), OverflowError, OUT_OF_RANGE),
    "in_rate=Index(2**32)": (*keywords(in_rate=Index(2**32)), OverflowError, OUT_OF_RANGE),
    "in_channels=65536": (*keywords(in_channels=65536), OverflowError, OUT_OF_RANGE),
    "in_channels=-1": (*keywords(in_channels=-1), OverflowError, OUT_OF_RANGE),
    "out_channels=65536": (*keywords(out_channels=65536), OverflowError, OUT_OF_RANGE),
    "out_channels=-1": (*keywords(out_channels=-1), OverflowError, OUT_OF_RANGE),
    "out_channels=Index(-5)": (*keywords(out_channels=Index(-5)), OverflowError, OUT_OF_RANGE),
    "in_channels=1.0": (*keywords(in_channels=1.0), TypeError, not_an_integer("in_channels", "float")),
    "out_channels=None": (*keywords(out_channels=None), TypeError, not_an_integer("out_channels", "NoneType")),
    # errors other than a plain TypeError pass unchanged
    "in_rate __index__ ValueError": (*keywords(in_rate=IndexRaising(lambda: ValueError("bad index"))),
                                     ValueError, "bad index"),
    "in_channels __index__ ZeroDivisionError": (*keywords(in_channels=IndexRaising(lambda: ZeroDivisionError("zero"))),
                                                ZeroDivisionError, "zero"),
    "in_rate __index__ UnicodeError": (*keywords(in_rate=IndexRaising(lambda: UnicodeError("subclass"))),
                                       UnicodeError, "subclass"),
    # out_dtype: type, then text
    "out_dtype None": ((0, 0, 0, 0), {"out_dtype": None}, TypeError, not_text("NoneType")),
    "out_dtype bytes": ((48000, 1, 16000, 1, b"i16"), {}, TypeError, not_text("bytes")),
    "out_dtype int": ((48000, 1, 16000, 1, 3), {}, TypeError, not_text("int")),
    "out_dtype int, 16000 to 48000": ((16000, 1, 48000, 1, 3), {}, TypeError, not_text("int")),
    "out_dtype=None": (*keywords(out_dtype=None), TypeError, not_text("NoneType")),
    "out_dtype=b'i16'": (*keywords(out_dtype=b"i16"), TypeError, not_text("bytes")),
    "out_dtype=3": (*keywords(out_dtype=3), TypeError, not_text("int")),
    "out_dtype a class": (*keywords(out_dtype=Index), TypeError, not_text("type")),
    "out_dtype a nested class's instance": (*keywords(out_dtype=Outer.Inner()), TypeError, not_text("Outer.Inner")),
    "dtype None": ((*OK, None), {}, TypeError, not_text("NoneType")),
    "dtype bytes": ((*OK, b"i16"), {}, TypeError, not_text("bytes")),
    "out_dtype surrogate": ((48000, 1, 16000, 1, "\ud800"), {}, UnicodeEncodeError, INTERPRETER),
    "dtype lone surrogate": ((*OK, "\ud800"), {}, UnicodeEncodeError, INTERPRETER),
    "out_dtype=lone surrogate": (*keywords(out_dtype="\ud800"), UnicodeEncodeError, INTERPRETER),
    "out_dtype before zero rate": ((0, 1, 16000, 1, "x"), {}, ValueError, DTYPE + '"x"'),
    "dtype upper case": ((*OK, "I16"), {}, ValueError, DTYPE + '"I16"'),
    "out_dtype f64": ((16000, 1, 48000, 1, "f64"), {}, ValueError, DTYPE + '"f64"'),
    # value checks: rates, then channels, then the ratio cap
    "in_rate 0": ((0, 0, 16000, 0), {}, ValueError, "sample rates must be non-zero"),
    "out_rate 0": ((48000, 0, 0, 1), {}, ValueError, "sample rates must be non-zero"),
    "rate zero": ((0, 2, 48000, 1), {}, ValueError, "sample rates must be non-zero"),
    "in_rate 0, to 48000": ((0, 1, 48000, 1), {}, ValueError, "sample rates must be non-zero"),
    "in_channels 0, equal rates": ((48000, 0, 48000, 1), {}, ValueError, "channel counts must be non-zero"),
    "out_channels 0": ((48000, 1, 16000, 0), {}, ValueError, "channel counts must be non-zero"),
    "channels zero": ((44100, 0, 48000, 1), {}, ValueError, "channel counts must be non-zero"),
    "in_channels 0, 16000 to 48000": ((16000, 0, 48000, 1), {}, ValueError, "channel counts must be non-zero"),
    "out_channels 0, 16000 to 48000": ((16000, 1, 48000, 0), {}, ValueError, "channel counts must be non-zero"),
    "zero channels before ratio": ((1, 0, 1048577, 1), {}, ValueError, "channel counts must be non-zero"),
    "ratio 131073:1": ((1, 1, 131073, 1), {}, ValueError, too_large(1, 131073, 1, 131073)),
    "ratio 1:131073": ((131073, 1, 1, 1), {}, ValueError, too_large(131073, 1, 131073, 1)),
    "ratio 1:131073, stereo": ((131073, 2, 1, 2, "f32"), {}, ValueError, too_large(131073, 1, 131073, 1)),
    "ratio 131073:1, stereo": ((1, 2, 131073, 2, "f32"), {}, ValueError, too_large(1, 131073, 1, 131073)),
    "ratio 1:131073, reduced": ((262146, 2, 2, 2, "f32"), {}, ValueError, too_large(262146, 2, 131073, 1)),
    "ratio 1:1048575": ((1048575, 2, 1, 2, "f32"), {}, ValueError, too_large(1048575, 1, 1048575, 1)),
    "ratio near 2**32": ((4294967295, 1, 4294967294, 1), {}, ValueError,
                         too_large(4294967295, 4294967294, 4294967295, 4294967294)),
    "ratio of primes near 2**32": ((4294967291, 1, 4294967279, 1), {}, ValueError,
                                   too_large(4294967291, 4294967279, 4294967291, 4294967279)),
    "ratio of primes near 2**32, stereo": ((4294967291, 2, 4294967279, 2, "f32"), {}, ValueError,
                                           too_large(4294967291, 4294967279, 4294967291, 4294967279)),
    "ratio of primes above the cap": ((1048573, 1, 1048583, 1), {}, ValueError,
                                      too_large(1048573, 1048583, 1048573, 1048583)),
}


@pytest.fixture(scope="module")
def fresh_counts():
    """{row: table_count() after it}, every row tried in one fresh interpreter, whose
    registry starts empty."""
    return run_fresh(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
        from sonoweave import Converter, table_count
        from test_converter import CONSTRUCTOR_ERRORS
        counts = {{}}
        for name, (args, kwargs, _, _) in CONSTRUCTOR_ERRORS.items():
            try:
                Converter(*args, **kwargs)
                counts[name] = "accepted"
            except Exception:
                counts[name] = table_count()
        print(counts)
        """)


@pytest.mark.parametrize("name", CONSTRUCTOR_ERRORS)
def test_construction_refused_builds_nothing(fresh_counts, name):
    args, kwargs, exc, message = CONSTRUCTOR_ERRORS[name]
    before = sonoweave.table_count()
    error = raises(exc, lambda: Converter(*args, **kwargs), None if message is INTERPRETER else message)
    if message is INTERPRETER:
        assert not str(error).startswith("argument")
    assert sonoweave.table_count() == before
    assert fresh_counts[name] == 0
    stream_through(lambda conv: [])  # another converter's stream is untouched


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("f64", '"f64"'),
        ("", '""'),
        ("F32", '"F32"'),
        ("I16", '"I16"'),
        (" i16", '" i16"'),
        ("f32 ", '"f32 "'),
        ("float32", '"float32"'),
        ('a"b', r'"a\"b"'),
        ("a\\b", r'"a\\b"'),
        ("it's", "\"it's\""),
        ("\t\r\n\0", r'"\t\r\n\0"'),
        ("i16\x00", r'"i16\0"'),
        ("\x07", r'"\u{7}"'),
        ("\x1b[0m", r'"\u{1b}[0m"'),
        ("\x7f", r'"\u{7f}"'),
        ("e\u0301", r'"e\u{301}"'),
        ("é", '"é"'),
        ("日本", '"日本"'),
    ],
)
def test_out_dtype_refused_with_quoted_text(text, quoted):
    with pytest.raises(ValueError) as err:
        Converter(44100, 2, 48000, 2, text)
    assert str(err.value) == DTYPE + quoted


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((48000, 1, 16000, 1), {}),
        ((48000, 65535, 16000, 65535, "f32"), {}),
        ((), {"in_rate": 44100, "in_channels": 2, "out_rate": 48000, "out_channels": 2, "out_dtype": "f32"}),
        ((True, Index(1), Index(2), True, Text("i16")), {}),
        ((4294967295, 1, 4294967295, 1), {}),
    ],
)
def test_construction_accepted(args, kwargs):
    conv = Converter(*args, **kwargs)
    assert type(conv) is Converter
    assert isinstance(conv.process(b""), bytes)


def test_out_dtype_default_is_i16():
    data = np.array([1, -300, 32767], "<i2").tobytes()
    assert Converter(48000, 1, 16000, 2).process(data * 40) == Converter(48000, 1, 16000, 2, "i16").process(data * 40)
    assert Converter(8000, 1, 8000, 1).process(data) == data


def test_equal_rates_build_no_table():
    before = sonoweave.table_count()
    conv = Converter(4294967295, 2, 4294967295, 1)
    Converter(48000, 6, 48000, 3, "f32")
    assert sonoweave.table_count() == before
    assert conv.latency_samples == 0


# ---- the type -----------------------------------------------------------------------

CLASS_DOC = (
    "Downmix + resample + dtype conversion for one audio stream.\n\n"
    "One instance per (consumer, source format, target format). Instances are\n"
    "cheap: the coefficient table is shared process-wide, so an instance holds\n"
    "only its own delay line."
)
PROCESS_DOC = (
    "Convert one buffer of interleaved little-endian int16 PCM.\n\n"
    "Accepts anything supporting the buffer protocol \u2014 `bytes`, `bytearray`,\n"
    "`memoryview`, `array.array`, a uint8 numpy view \u2014 so callers never have\n"
    "to copy into `bytes` first. The GIL is released around the filter loop\n"
    "of any call long enough to gain from it (about 50 ms of 48 kHz\n"
    "audio), so callers already offloading to a thread keep their parallelism."
)


def test_type_names_and_docs():
    assert (Converter.__name__, Converter.__qualname__, Converter.__module__) == ("Converter", "Converter", "builtins")
    assert repr(Converter) == "<class 'builtins.Converter'>"
    assert Converter.__text_signature__ == '(in_rate, in_channels, out_rate, out_channels, out_dtype="i16")'
    assert Converter.__doc__ == CLASS_DOC
    assert Converter.process.__text_signature__ == "($self, data)"
    assert Converter.process.__doc__ == PROCESS_DOC
    assert Converter.reset.__text_signature__ == "($self)"
    assert Converter.reset.__doc__ is None
    assert Converter.latency_samples.__doc__ == ""
    assert Converter.__base__ is object


def test_type_is_closed():
    with pytest.raises(TypeError):
        type("Sub", (Converter,), {})
    conv = Converter(48000, 1, 16000, 1)
    with pytest.raises(AttributeError):
        conv.extra = 1
    assert not hasattr(conv, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(conv)
    with pytest.raises(AttributeError):
        conv.latency_samples = 1
    with pytest.raises(AttributeError):
        del conv.latency_samples


def test_instances_leave_no_reference_to_the_type():
    gc.collect()
    before = sys.getrefcount(Converter)
    for i in range(2000):
        conv = Converter(44100, 2, 48000, 1 + i % 3, "f32" if i % 2 else "i16")
        conv.process(b"\x01\x02\x03\x04\x05")
        conv.reset()
        conv.latency_samples
        with pytest.raises(ValueError):
            Converter(0, 1, 1, 1)
    del conv
    gc.collect()
    assert sys.getrefcount(Converter) == before


# ---- reset and latency_samples -----------------------------------------------------

RATIOS = [(44100, 48000), (48000, 44100), (48000, 16000), (16000, 48000), (22050, 16000), (16000, 16000)]


def test_reset_returns_none_and_takes_no_arguments():
    conv = Converter(48000, 1, 16000, 1)
    assert conv.reset() is None
    with pytest.raises(TypeError, match="takes no arguments"):
        conv.reset(1)


@pytest.mark.parametrize("rates", RATIOS, ids=[f"{a}-{b}" for a, b in RATIOS])
@settings(max_examples=20, deadline=None)
@given(
    channels=st.integers(1, 4),
    dtype=st.sampled_from(["i16", "f32"]),
    history=st.lists(st.binary(max_size=700), max_size=4),
    data=st.binary(min_size=0, max_size=900),
)
def test_reset_equals_a_fresh_converter(rates, channels, dtype, history, data):
    conv = Converter(rates[0], channels, rates[1], 2, dtype)
    for chunk in history:
        conv.process(chunk)
    conv.reset()
    assert conv.process(data) == Converter(rates[0], channels, rates[1], 2, dtype).process(data)


@pytest.mark.parametrize(
    "in_rate, out_rate, latency",
    [
        (16000, 48000, 48),
        (48000, 16000, 15),
        (44100, 48000, 16),
        (48000, 44100, 15),
        (16000, 8000, 16),
        (8000, 16000, 32),
        (48000, 48000, 0),
        (4294967295, 4294967295, 0),
    ],
)
def test_latency_samples(in_rate, out_rate, latency):
    conv = Converter(in_rate, 2, out_rate, 1)
    assert conv.latency_samples == latency
    if in_rate != out_rate:
        assert reference.latency(*reference.reduce(in_rate, out_rate)) == latency
    conv.process(np.arange(1001, dtype="<i2").tobytes())
    assert conv.latency_samples == latency


# ---- the borrow flag across threads --------------------------------------------------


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
