import collections
import ctypes
import enum
import sys

import pytest

import sonoweave
from sonoweave import Converter
from support import OUT_OF_RANGE, Index, IndexRaising, SequenceOf

# Equal rates: a converter that builds no table.
BASE = dict(in_rate=16000, in_channels=1, out_rate=16000, out_channels=1)


def interpreter_error(function, value, restype):
    """The exception the interpreter's own C function raises for `value`."""
    f = getattr(ctypes.pythonapi, function)
    f.argtypes, f.restype = [ctypes.py_object], restype
    with pytest.raises(Exception) as info:
        f(value)
    return type(info.value), str(info.value)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def converter_with(**changes):
    return Converter(**{**BASE, **changes})


@pytest.fixture(scope="module")
def conv():
    return Converter(16000, 1, 16000, 1)


# ---- argument binding --------------------------------------------------------

BINDING = [
    (lambda c: Converter(),
     "Converter.__new__() missing 4 required positional arguments: "
     "'in_rate', 'in_channels', 'out_rate', and 'out_channels'"),
    (lambda c: Converter(16000, 1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    (lambda c: Converter(16000, 1, 16000),
     "Converter.__new__() missing 1 required positional argument: 'out_channels'"),
    (lambda c: Converter(16000, out_rate=16000),
     "Converter.__new__() missing 2 required positional arguments: 'in_channels' and 'out_channels'"),
    (lambda c: Converter(out_dtype="i16", out_channels=1),
     "Converter.__new__() missing 3 required positional arguments: "
     "'in_rate', 'in_channels', and 'out_rate'"),
    (lambda c: Converter(16000, 1, 16000, 1, "i16", 6),
     "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    (lambda c: Converter(16000, 1, 16000, 1, rate=1),
     "Converter.__new__() got an unexpected keyword argument 'rate'"),
    (lambda c: Converter(16000, 1, 16000, 1, in_rate=16000),
     "Converter.__new__() got multiple values for argument 'in_rate'"),
    (lambda c: Converter(16000, 1, 16000, 1, "i16", out_dtype="f32"),
     "Converter.__new__() got multiple values for argument 'out_dtype'"),
    # keywords are checked in the order given
    (lambda c: Converter(16000, 1, 16000, 1, x=1, in_rate=2),
     "Converter.__new__() got an unexpected keyword argument 'x'"),
    (lambda c: Converter(16000, 1, 16000, 1, in_rate=2, x=1),
     "Converter.__new__() got multiple values for argument 'in_rate'"),
    # too many positionals is found before any keyword
    (lambda c: Converter(16000, 1, 16000, 1, "i16", 6, x=1),
     "Converter.__new__() takes from 4 to 5 positional arguments but 6 were given"),
    # binding comes before every conversion
    (lambda c: Converter(48000.0, 1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    (lambda c: Converter(44100.0, 1, 16000, 1, rate=1),
     "Converter.__new__() got an unexpected keyword argument 'rate'"),
    (lambda c: Converter(2**40, -1),
     "Converter.__new__() missing 2 required positional arguments: 'out_rate' and 'out_channels'"),
    (lambda c: c.process(b"", b""),
     "Converter.process() takes 1 positional arguments but 2 were given"),
    (lambda c: c.process(),
     "Converter.process() missing 1 required positional argument: 'data'"),
    (lambda c: c.process(buf=b""),
     "Converter.process() got an unexpected keyword argument 'buf'"),
    (lambda c: c.process(b"", data=b""),
     "Converter.process() got multiple values for argument 'data'"),
    (lambda c: sonoweave.prewarm([], []),
     "prewarm() takes 1 positional arguments but 2 were given"),
    (lambda c: sonoweave.prewarm(),
     "prewarm() missing 1 required positional argument: 'pairs'"),
    (lambda c: sonoweave.prewarm(pair=[]),
     "prewarm() got an unexpected keyword argument 'pair'"),
    (lambda c: sonoweave.prewarm([], pairs=[]),
     "prewarm() got multiple values for argument 'pairs'"),
    (lambda c: sonoweave.prewarm("not pairs", "x"),
     "prewarm() takes 1 positional arguments but 2 were given"),
    # a key that has no UTF-8 form is unknown, and is shown as str() shows it
    (lambda c: sonoweave.prewarm(**{"\ud800": []}),
     "prewarm() got an unexpected keyword argument '\ud800'"),
    # a key is its whole text: one that only starts with a parameter's name is unknown
    (lambda c: sonoweave.prewarm(**{"pairs\0": []}),
     "prewarm() got an unexpected keyword argument 'pairs\x00'"),
    (lambda c: Converter(16000, 1, 16000, **{"out_channels\0x": 1}),
     "Converter.__new__() got an unexpected keyword argument 'out_channels\x00x'"),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(conv, call, message):
    with pytest.raises(TypeError) as info:
        call(conv)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)


def test_keywords_bind_like_positionals():
    a = Converter(16000, 2, 48000, 1, "f32")
    b = Converter(out_dtype="f32", out_channels=1, out_rate=48000, in_channels=2, in_rate=16000)
    data = bytes(range(256)) * 8
    assert a.process(data) == b.process(data=data)
    assert sonoweave.prewarm(pairs=()) == sonoweave.prewarm(())


# ---- conversions of integers and text ----------------------------------------

# The refused conversions themselves: CONSTRUCTOR_ERRORS in test_converter.py, and
# PREWARM_ERRORS in test_registry.py.


class NamedTypeError(TypeError):
    pass


def test_typeerror_subclass_is_not_wrapped():
    error = NamedTypeError("mine")
    with pytest.raises(NamedTypeError) as info:
        converter_with(in_rate=IndexRaising(error))
    assert info.value is error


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
    with pytest.raises(OverflowError) as info:
        converter_with(**changes)
    assert type(info.value) is OverflowError
    assert info.value.args == (message,)
    assert not message.startswith("argument") and message != OUT_OF_RANGE


class Channels(enum.IntEnum):
    STEREO = 2


class RateInt(int):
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


def test_converted_values_are_the_integers_given():
    data = bytes(range(256)) * 6  # 384 stereo frames
    plain = Converter(16000, 2, 48000, 3, "f32").process(data)
    assert Converter(Index(16000), Index(2), RateInt(48000), Channels(2) + 1,
                     type("Dtype", (str,), {})("f32")).process(data) == plain
    assert len(plain) == 384 * 3 * 3 * 4
    # True is 1: a one-channel stream of 1 Hz to 1 Hz, passed through unchanged
    one = Converter(True, True, True, True)
    assert one.process(b"\x01\x02\x03\x04") == b"\x01\x02\x03\x04"


# ---- argument wrapping keeps the cause --------------------------------------------


def typeerror_with_cause():
    cause = KeyError("the cause")
    error = TypeError("inner text")
    error.__cause__ = cause
    return error, cause


WRAPPED = [
    ("in_rate", lambda bad: converter_with(in_rate=bad)),
    ("out_rate", lambda bad: converter_with(out_rate=bad)),
    ("in_channels", lambda bad: converter_with(in_channels=bad)),
    ("out_channels", lambda bad: converter_with(out_channels=bad)),
    ("pairs", lambda bad: sonoweave.prewarm([(16000, 16000), (bad, 16000)])),
    ("pairs", lambda bad: sonoweave.prewarm([(16000, bad)])),
]


@pytest.mark.parametrize("name, call", WRAPPED, ids=[f"{n}-{i}" for i, (n, _) in enumerate(WRAPPED)])
def test_wrapped_error_keeps_cause(name, call):
    error, cause = typeerror_with_cause()
    with pytest.raises(TypeError) as info:
        call(IndexRaising(error))
    wrapped = info.value
    assert type(wrapped) is TypeError and wrapped is not error
    assert wrapped.args == (f"argument '{name}': inner text",)
    assert wrapped.__cause__ is cause
    assert wrapped.__suppress_context__ is True


@pytest.mark.parametrize("name, call", WRAPPED[:1] + WRAPPED[-1:], ids=["in_rate", "pairs"])
def test_wrapped_error_without_cause(name, call):
    error = TypeError("inner text")
    with pytest.raises(TypeError) as info:
        call(IndexRaising(error))
    assert info.value.args == (f"argument '{name}': inner text",)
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


# ---- conversion of prewarm's pairs -------------------------------------------


class FailingLen(SequenceOf):
    def __len__(self):
        raise RuntimeError("no length")


class HugeLen(SequenceOf):
    def __len__(self):
        return sys.maxsize


Pair = collections.namedtuple("Pair", "in_rate out_rate")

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
