"""The calls Converter(...) and prewarm refuse for their arguments: one table of each,
which the tests read and the fresh interpreters they start try again, whose registry
starts empty (a refused call must build no table)."""

import collections
import operator

from support import (DTYPE, INTERPRETER, OUT_OF_RANGE, Index, IndexRaising, Outer, SequenceOf, not_an_integer,
                     not_converted, too_large)

# ---- Converter(...) ---------------------------------------------------------------------

# Every refused construction: (args, kwargs, exception, its exact text or INTERPRETER).
# Binding errors (missing, unknown or repeated arguments) are test_construction.py's own.

# Equal rates: a converter that builds no table; keywords() changes some of it.
BASE = dict(in_rate=16000, in_channels=1, out_rate=16000, out_channels=1)


def keywords(**changes):
    return (), {**BASE, **changes}


def not_text(type_name):
    return not_converted("out_dtype", type_name, "PyString")


def index_message():
    """The interpreter's own words for an __index__ that returns no int (3.15 reworded them)."""
    try:
        operator.index(Index("1"))
    except TypeError as e:
        return str(e)
    raise AssertionError("operator.index took a str")


OK = (44100, 2, 48000, 1)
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


# ---- prewarm(pairs) ---------------------------------------------------------------------

# Every refused prewarm call: (pairs, exception, its exact text or INTERPRETER). A row
# must leave an empty registry empty: the good pairs before a bad one are not built either.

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
