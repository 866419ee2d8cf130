"""Converter(...): binding its arguments, converting them (integers, out_dtype's text),
the value checks and the exact errors of each, and what an accepted construction gives.
A refused construction builds no table, in this interpreter or in a fresh one."""

import ctypes
import enum
import sys

import numpy as np
import pytest

import sonoweave
from arguments import BASE, CONSTRUCTOR_ERRORS
from sonoweave import Converter
from support import (DTYPE, INTERPRETER, OUT_OF_RANGE, Index, IndexRaising, Unprintable, interpreter_error, raises,
                     run_fresh, stream_through, typeerror_with_cause)


def converter_with(**changes):
    return Converter(**{**BASE, **changes})


# ---- binding ------------------------------------------------------------------------

BINDING = [
    (lambda: Converter(),
     "Converter.__new__() missing 4 required positional arguments: "
     "'in_rate', 'in_channels', 'out_rate', and 'out_channels'"),
    (lambda: Converter(16000, 1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    (lambda: Converter(16000, 1, 16000),
     "Converter.__new__() missing 1 required positional argument: 'out_channels'"),
    (lambda: Converter(16000, out_rate=16000),
     "Converter.__new__() missing 2 required positional arguments: 'in_channels' and 'out_channels'"),
    (lambda: Converter(out_dtype="i16", out_channels=1),
     "Converter.__new__() missing 3 required positional arguments: "
     "'in_rate', 'in_channels', and 'out_rate'"),
    (lambda: Converter(16000, 1, 16000, 1, "i16", 6),
     "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: Converter(16000, 1, 16000, 1, rate=1),
     "Converter.__new__() got an unexpected keyword argument 'rate'"),
    (lambda: Converter(16000, 1, 16000, 1, in_rate=16000),
     "Converter.__new__() got multiple values for argument 'in_rate'"),
    (lambda: Converter(16000, 1, 16000, 1, "i16", out_dtype="f32"),
     "Converter.__new__() got multiple values for argument 'out_dtype'"),
    # keywords are checked in the order given
    (lambda: Converter(16000, 1, 16000, 1, x=1, in_rate=2),
     "Converter.__new__() got an unexpected keyword argument 'x'"),
    (lambda: Converter(16000, 1, 16000, 1, in_rate=2, x=1),
     "Converter.__new__() got multiple values for argument 'in_rate'"),
    # too many positionals is found before any keyword
    (lambda: Converter(16000, 1, 16000, 1, "i16", 6, x=1),
     "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    # binding comes before every conversion
    (lambda: Converter(48000.0, 1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    (lambda: Converter(44100.0, 1, 16000, 1, rate=1),
     "Converter.__new__() got an unexpected keyword argument 'rate'"),
    (lambda: Converter(2**40, -1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    # a key is its whole text: one that only starts with a parameter's name is unknown
    (lambda: Converter(16000, 1, 16000, **{"out_channels\0x": 1}),
     "Converter.__new__() got an unexpected keyword argument 'out_channels\x00x'"),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(call, message):
    raises(TypeError, call, message)


def test_keywords_bind_like_positionals():
    a = Converter(16000, 2, 48000, 1, "f32")
    b = Converter(out_dtype="f32", out_channels=1, out_rate=48000, in_channels=2, in_rate=16000)
    data = bytes(range(256)) * 8
    assert a.process(data) == b.process(data=data)


# ---- refused arguments --------------------------------------------------------------


@pytest.fixture(scope="module")
def fresh_counts():
    """{row: table_count() after it}, every row tried in one fresh interpreter, whose
    registry starts empty."""
    return run_fresh("""
        from sonoweave import Converter, table_count
        from arguments import CONSTRUCTOR_ERRORS
        counts = {}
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
    "changes, function, restype",
    [
        (dict(in_rate=-1), "PyLong_AsUnsignedLongLong", ctypes.c_ulonglong),
        (dict(out_rate=2**64), "PyLong_AsUnsignedLongLong", ctypes.c_ulonglong),
        (dict(in_rate=Index(-1)), "PyLong_AsUnsignedLongLong", ctypes.c_ulonglong),
        (dict(in_channels=2**63), "PyLong_AsLong", ctypes.c_long),
        (dict(out_channels=-(2**70)), "PyLong_AsLong", ctypes.c_long),
    ],
    ids=["negative rate", "rate beyond 64 bits", "negative index", "channels beyond long",
         "channels below long"],
)
def test_interpreter_overflow_passes_unchanged(changes, function, restype):
    value = next(iter(changes.values()))
    value = value.value if isinstance(value, Index) else value
    kind, message = interpreter_error(function, value, restype)
    assert kind is OverflowError
    raises(OverflowError, lambda: converter_with(**changes), message)
    assert not message.startswith("argument") and message != OUT_OF_RANGE


class NamedTypeError(TypeError):
    pass


def test_typeerror_subclass_is_not_wrapped():
    error = NamedTypeError("mine")
    with pytest.raises(NamedTypeError) as info:
        converter_with(in_rate=IndexRaising(error))
    assert info.value is error


# An argument's plain TypeError is named after the argument and keeps its cause.
ARGUMENTS = ["in_rate", "out_rate", "in_channels", "out_channels"]


@pytest.mark.parametrize("name", ARGUMENTS)
def test_wrapped_error_keeps_cause(name):
    error, cause = typeerror_with_cause()
    with pytest.raises(TypeError) as info:
        converter_with(**{name: IndexRaising(error)})
    wrapped = info.value
    assert type(wrapped) is TypeError and wrapped is not error
    assert wrapped.args == (f"argument '{name}': inner text",)
    assert wrapped.__cause__ is cause
    assert wrapped.__suppress_context__ is True


def test_wrapped_error_without_cause():
    error = TypeError("inner text")
    with pytest.raises(TypeError) as info:
        converter_with(in_rate=IndexRaising(error))
    assert info.value.args == ("argument 'in_rate': inner text",)
    assert info.value.__cause__ is None  # never the replaced error itself


def test_unprintable_error_is_reported_and_named(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    error = TypeError(Unprintable())
    with pytest.raises(TypeError) as info:
        converter_with(in_rate=IndexRaising(error))
    assert info.value.args == ("argument 'in_rate': <unprintable TypeError object>",)
    assert len(seen) == 1
    assert seen[0].exc_type is RuntimeError and seen[0].object is error


# ---- out_dtype ------------------------------------------------------------------------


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


def test_a_long_dtype_is_echoed_in_part():
    with pytest.raises(ValueError) as err:
        Converter(44100, 1, 48000, 1, "\u0301" * 1_000_000)
    message = str(err.value)
    assert message.startswith(DTYPE + '"\\u{301}')
    assert message.endswith('"... (1000000 characters)') and len(message) < 600
    # Up to 64 characters the whole text is echoed.
    with pytest.raises(ValueError) as err:
        Converter(44100, 1, 48000, 1, "x" * 64)
    assert str(err.value) == DTYPE + '"' + "x" * 64 + '"'


def test_out_dtype_default_is_i16():
    data = np.array([1, -300, 32767], "<i2").tobytes()
    assert Converter(48000, 1, 16000, 2).process(data * 40) == Converter(48000, 1, 16000, 2, "i16").process(data * 40)
    assert Converter(8000, 1, 8000, 1).process(data) == data


# ---- accepted arguments -----------------------------------------------------------------


class Channels(enum.IntEnum):
    STEREO = 2


class RateInt(int):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "changes",
    [
        dict(in_rate=Index(16000), out_rate=Index(16000)),
        dict(in_channels=Index(2), out_channels=Index(65535)),
        dict(in_rate=RateInt(16000), in_channels=Channels.STEREO),
        dict(in_rate=True, out_rate=True, in_channels=True, out_channels=True),
        dict(in_rate=2**32 - 1, out_rate=2**32 - 1),
        dict(in_channels=65535, out_channels=65535),
        dict(out_dtype="f32"),
    ],
    ids=repr,
)
def test_conversions_accepted(changes):
    assert isinstance(converter_with(**changes), Converter)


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


def test_converted_values_are_the_integers_given():
    data = bytes(range(256)) * 6  # 384 stereo frames
    plain = Converter(16000, 2, 48000, 3, "f32").process(data)
    assert Converter(Index(16000), Index(2), RateInt(48000), Channels(2) + 1,
                     type("Dtype", (str,), {})("f32")).process(data) == plain
    assert len(plain) == 384 * 3 * 3 * 4
    # True is 1: a one-channel stream of 1 Hz to 1 Hz, passed through unchanged
    one = Converter(True, True, True, True)
    assert one.process(b"\x01\x02\x03\x04") == b"\x01\x02\x03\x04"
