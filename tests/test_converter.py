"""The Converter class: construction and its errors, the type's surface, reset,
latency_samples and the per-instance borrow flag."""

import gc
import sys
import threading
import weakref

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
import sonoweave
from sonoweave import Converter
from support import Index

OUT_OF_RANGE = "out of range integral type conversion attempted"
DTYPE = "out_dtype must be 'i16' or 'f32', got "


# ---- construction ---------------------------------------------------------------

# (args, kwargs, exception, exact message or None for the interpreter's own text)
REFUSED = {
    # binding comes first: the bad in_rate is never looked at
    "unknown keyword": ((48000.0, 1, 16000, 1), {"rate": 1}, TypeError,
                        "Converter.__new__() got an unexpected keyword argument 'rate'"),
    "missing": ((48000.0, 1), {}, TypeError,
                "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    # conversions, in parameter order
    "in_rate float": ((48000.0, 1, 16000, 1), {}, TypeError,
                      "argument 'in_rate': 'float' object cannot be interpreted as an integer"),
    "in_rate 2**32": ((2**32, 1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_rate 2**64-1": ((2**64 - 1, 1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_rate -1": ((-1, 1, 16000, 1), {}, OverflowError, None),
    "in_rate 2**64": ((2**64, 1, 16000, 1), {}, OverflowError, None),
    "in_rate before in_channels": ((2**32, "x", 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels str": ((48000, "2", -1, 1), {}, TypeError,
                        "argument 'in_channels': 'str' object cannot be interpreted as an integer"),
    "in_channels 65536": ((48000, 65536, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels -1": ((48000, -1, 16000, 1), {}, OverflowError, OUT_OF_RANGE),
    "in_channels 2**63": ((48000, 2**63, 16000, 1), {}, OverflowError, None),
    "out_rate index": ((48000, 1, Index(2**32), 1), {}, OverflowError, OUT_OF_RANGE),
    "out_rate before out_channels": ((48000, 1, 1.5, None), {}, TypeError,
                                     "argument 'out_rate': 'float' object cannot be interpreted as an integer"),
    "out_channels None": ((48000, 1, 16000, None), {}, TypeError,
                          "argument 'out_channels': 'NoneType' object cannot be interpreted as an integer"),
    "out_channels before out_dtype": ((48000, 1, 16000, 70000, None), {}, OverflowError, OUT_OF_RANGE),
    # out_dtype: type, then text
    "out_dtype None": ((0, 0, 0, 0), {"out_dtype": None}, TypeError,
                       "argument 'out_dtype': 'NoneType' object cannot be converted to 'PyString'"),
    "out_dtype bytes": ((48000, 1, 16000, 1, b"i16"), {}, TypeError,
                        "argument 'out_dtype': 'bytes' object cannot be converted to 'PyString'"),
    "out_dtype int": ((48000, 1, 16000, 1, 3), {}, TypeError,
                      "argument 'out_dtype': 'int' object cannot be converted to 'PyString'"),
    "out_dtype surrogate": ((48000, 1, 16000, 1, "\ud800"), {}, UnicodeEncodeError, None),
    "out_dtype before zero rate": ((0, 1, 16000, 1, "x"), {}, ValueError, DTYPE + '"x"'),
    # value checks: rates, then channels, then the ratio cap
    "in_rate 0": ((0, 0, 16000, 0), {}, ValueError, "sample rates must be non-zero"),
    "out_rate 0": ((48000, 0, 0, 1), {}, ValueError, "sample rates must be non-zero"),
    "in_channels 0, equal rates": ((48000, 0, 48000, 1), {}, ValueError, "channel counts must be non-zero"),
    "out_channels 0": ((48000, 1, 16000, 0), {}, ValueError, "channel counts must be non-zero"),
    "zero channels before ratio": ((1, 0, 1048577, 1), {}, ValueError, "channel counts must be non-zero"),
}


@pytest.mark.parametrize("args, kwargs, exc, message", REFUSED.values(), ids=REFUSED.keys())
def test_construction_errors_in_order(args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        Converter(*args, **kwargs)
    assert type(err.value) is exc
    if message is None:
        assert not str(err.value).startswith("argument")
    else:
        assert str(err.value) == message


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


@pytest.mark.parametrize(
    "in_rate, out_rate, down, up",
    [
        (4294967291, 4294967279, 4294967291, 4294967279),
        (1, 131073, 1, 131073),
        (131073, 1, 131073, 1),
        (262146, 2, 131073, 1),
        (1048575, 1, 1048575, 1),
    ],
)
def test_ratio_above_the_cap_is_refused_before_building(in_rate, out_rate, down, up):
    before = sonoweave.table_count()
    with pytest.raises(ValueError) as err:
        Converter(in_rate, 2, out_rate, 2, "f32")
    assert str(err.value) == (
        f"sample rates {in_rate} and {out_rate} reduce to the ratio {down}:{up}, "
        "above the largest supported factor of 131072"
    )
    assert sonoweave.table_count() == before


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
    "of any call long enough to gain from it (about a third of a second of 48 kHz\n"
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


def test_process_binding_errors():
    conv = Converter(48000, 1, 16000, 1)
    with pytest.raises(TypeError) as err:
        conv.process()
    assert str(err.value) == "Converter.process() missing 1 required positional argument: 'data'"
    with pytest.raises(TypeError) as err:
        conv.process(b"", b"")
    assert str(err.value) == "Converter.process() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as err:
        conv.process(b"", data=b"")
    assert str(err.value) == "Converter.process() got multiple values for argument 'data'"
    with pytest.raises(TypeError):
        Converter.process(object(), b"")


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


def test_second_thread_is_refused_while_process_runs_without_the_lock():
    seconds = 20
    for _ in range(6):
        data = np.random.default_rng(seconds).integers(-32768, 32768, 48000 * 2 * seconds, dtype=np.int16)
        data = data.astype("<i2").tobytes()
        conv = Converter(48000, 2, 44100, 2, "f32")
        started, finished, result = threading.Event(), threading.Event(), []

        def convert():
            started.set()
            try:
                result.append(conv.process(data))
            finally:
                finished.set()

        worker = threading.Thread(target=convert)
        worker.start()
        started.wait()
        refused = {"process": set(), "reset": set(), "latency": set()}
        rounds = 0  # rounds in which all three calls were refused: this thread ran meanwhile
        # Each call either fails at once or changes nothing (an empty buffer, a reset
        # of a converter that has seen nothing yet), so the worker's stream is intact.
        while not finished.is_set():
            failures = 0
            for name, call in (("process", lambda: conv.process(b"")), ("reset", conv.reset),
                               ("latency", lambda: conv.latency_samples)):
                try:
                    call()
                except RuntimeError as e:
                    refused[name].add(str(e))
                    failures += 1
            rounds += failures == 3
        worker.join()
        if rounds >= 3:
            break
        seconds *= 2  # the worker finished before this thread got in: try a longer call
    else:
        pytest.fail("never saw the worker's call in progress")
    assert refused == {"process": {"Already borrowed"}, "reset": {"Already borrowed"},
                       "latency": {"Already mutably borrowed"}}
    assert result == [Converter(48000, 2, 44100, 2, "f32").process(data)]
    assert conv.latency_samples == 15
    assert len(conv.process(b"\x00" * 4 * 160)) == 147 * 8
    assert conv.reset() is None


def test_distinct_converters_run_in_parallel_threads():
    data = np.random.default_rng(3).integers(-32768, 32768, 48000 * 2 * 5, dtype=np.int16).astype("<i2").tobytes()
    expected = Converter(48000, 2, 16000, 1, "f32").process(data)
    results = [None] * 4

    def run(i):
        results[i] = Converter(48000, 2, 16000, 1, "f32").process(data)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4
