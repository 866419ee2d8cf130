"""Property tests: any constructor arguments, any buffer kinds, any cuts.

Valid arguments give a converter whose output does not depend on how the stream is
cut or wrapped, with sizes floor(frames * up / down) * out_channels * (2 | 4); invalid
ones raise exactly the exception type of the first check they fail. Refused buffers
in the middle of a stream leave it as if they had never been passed.
"""

from fractions import Fraction
from math import gcd

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import sonoweave
from support import Index, raises
from buffers import ACCEPTED, REFUSED

COMMON_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000]
# Reduced factors of 44101 to 131072 (the cap): tables of 12 to 34 MB, each built once
# per process.
WIDE_PAIRS = [(48000, 44101), (44101, 48000), (131072, 131071), (131071, 131072)]
MAX_FACTOR = 1 << 17


# ---- constructor arguments ------------------------------------------------------
# Each argument is drawn as (value, the exception its conversion raises or None).


def mostly(good, bad, percent_bad=8):
    return st.integers(0, 99).flatmap(lambda n: bad if n < percent_bad else good)


@st.composite
def rate_pairs(draw):
    """(in_rate, out_rate, valid): valid pairs keep every table small or fixed."""
    kind = draw(st.sampled_from(["common"] * 3 + ["scaled"] * 3 + ["equal", "wide", "too_large", "zero"]))
    if kind == "common":
        return draw(st.sampled_from(COMMON_RATES)), draw(st.sampled_from(COMMON_RATES)), True
    if kind == "scaled":  # any rates up to 200 kHz whose reduced factors are at most 256
        up, down = draw(st.integers(1, 256)), draw(st.integers(1, 256))
        g = draw(st.integers(1, 200000 // max(up, down)))
        return down * g, up * g, True
    if kind == "equal":
        r = draw(st.integers(1, 2**32 - 1))
        return r, r, True
    if kind == "wide":
        return (*draw(st.sampled_from(WIDE_PAIRS)), True)
    if kind == "too_large":  # (m + 1) k : m k reduces to a factor of m + 1 > 2**17
        m = draw(st.integers(MAX_FACTOR, 2**32 - 2))
        k = draw(st.integers(1, (2**32 - 1) // (m + 1)))
        a, b = (m + 1) * k, m * k
        return (a, b, False) if draw(st.booleans()) else (b, a, False)
    r = draw(st.sampled_from([0, 48000]))
    return (0, r, False) if draw(st.booleans()) else (r, 0, False)


def rate_conversion_errors():
    return st.sampled_from(
        [
            (48000.0, TypeError),
            ("48000", TypeError),
            (None, TypeError),
            (-1, OverflowError),
            (2**32, OverflowError),
            (2**64, OverflowError),
            (-(2**70), OverflowError),
        ]
    )


def channel_values():
    good = st.one_of(
        st.integers(1, 8),
        st.integers(1, 300),
        st.just(65535),
        st.builds(Index, st.integers(1, 8)),
        st.just(True),
    ).map(lambda v: (v, None))
    bad = st.sampled_from(
        [
            (2.0, TypeError),
            ("2", TypeError),
            (None, TypeError),
            (-1, OverflowError),
            (65536, OverflowError),
            (2**70, OverflowError),
        ]
    )
    return mostly(good, st.one_of(bad, st.just((0, ValueError))))


def dtype_values():
    return mostly(
        st.sampled_from([("i16", None), ("f32", None), (None, "omit")]),
        st.one_of(
            st.sampled_from([("I16", ValueError), ("", ValueError), ("f32 ", ValueError), ('a"b', ValueError)]),
            st.text(max_size=4).filter(lambda s: s not in ("i16", "f32")).map(lambda s: (s, ValueError)),
            st.sampled_from([(None, TypeError), (3, TypeError), (b"i16", TypeError)]),
            st.just(("\ud800", UnicodeEncodeError)),
        ),
    )


@st.composite
def constructor_args(draw):
    in_rate, out_rate, rates_ok = draw(rate_pairs())
    in_err = out_err = None
    if draw(st.integers(0, 9)) == 0:
        in_rate, in_err = draw(rate_conversion_errors())
    elif draw(st.integers(0, 9)) == 0:
        in_rate = Index(in_rate)
    if draw(st.integers(0, 9)) == 0:
        out_rate, out_err = draw(rate_conversion_errors())
    in_ch, in_ch_err = draw(channel_values())
    out_ch, out_ch_err = draw(channel_values())
    dtype, dtype_err = draw(dtype_values())

    args = [in_rate, in_ch, out_rate, out_ch]
    kwargs = {}
    if dtype_err != "omit":
        if draw(st.booleans()):
            kwargs["out_dtype"] = dtype
        else:
            args.append(dtype)
    else:
        dtype_err = None

    # The first conversion that fails decides; then the value checks, all ValueError.
    expected = None
    for err in (in_err, in_ch_err, out_err, out_ch_err, dtype_err):
        if err in (TypeError, OverflowError, UnicodeEncodeError):
            expected = err
            break
    if expected is None:
        value_errors = [in_ch_err, out_ch_err, dtype_err]
        if not rates_ok or ValueError in value_errors:
            expected = ValueError
    return args, kwargs, expected


# ---- buffers ------------------------------------------------------------------

# From the tables of test_process.py: the accepted kinds that keep every byte of
# any length (none cut or reshaped to a fixed size), and every refused kind that needs
# no _testbuffer.
ANY_LENGTH = [
    "bytes", "bytearray", "memoryview of bytes", "memoryview of bytearray", "memoryview slice, byte after",
    "memoryview slice, bytes before", "memoryview window", "memoryview window of 3", "memoryview cast c",
    "array B", "numpy uint8 read-only", "numpy uint8 read-only flag", "numpy uint8", "numpy uint8 over bytearray",
    "numpy uint8 column", "numpy uint8 inner slice",
]
REFUSED_ANY = [name for name in REFUSED if not name.startswith("testbuffer")]


def ratio(in_rate, out_rate):
    in_rate, out_rate = int(in_rate), int(out_rate)
    if in_rate == out_rate:
        return Fraction(1)
    g = gcd(in_rate, out_rate)
    return Fraction(out_rate // g, in_rate // g)


def expected_size(nbytes, in_ch, out_ch, r, sample_bytes):
    frames = nbytes // (2 * in_ch)
    return (frames * r.numerator // r.denominator) * out_ch * sample_bytes


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(args=constructor_args(), data=st.data())
def test_any_arguments_buffers_and_cuts(args, data):
    args, kwargs, expected = args
    event("refused: " + expected.__name__ if expected else "accepted")
    if expected is not None:
        with pytest.raises(BaseException) as info:
            sonoweave.Converter(*args, **kwargs)
        assert type(info.value) is expected, info.value
        return

    conv = sonoweave.Converter(*args, **kwargs)
    in_rate, in_ch, out_rate, out_ch = (int(a) for a in args[:4])
    dtype = kwargs.get("out_dtype", args[4] if len(args) > 4 else "i16")
    sample_bytes = 2 if dtype == "i16" else 4
    r = ratio(in_rate, out_rate)
    # At most about 2 MB of output per call, and up to one partial frame beyond.
    max_frames = min(2000, int((1 << 21) / (r * out_ch * sample_bytes)))
    pcm = data.draw(st.binary(max_size=2 * in_ch * (max_frames + 1) - 1), label="pcm")

    whole = sonoweave.Converter(*args, **kwargs).process(pcm)
    assert len(whole) == expected_size(len(pcm), in_ch, out_ch, r, sample_bytes)

    cuts = sorted(data.draw(st.lists(st.integers(0, len(pcm)), max_size=8), label="cuts"))
    pieces, start = [], 0
    for end in [*cuts, len(pcm)]:
        if data.draw(st.integers(0, 4), label="refuse first") == 0:
            make, exc, message = REFUSED[data.draw(st.sampled_from(REFUSED_ANY), label="refused")]
            raises(exc, lambda: conv.process(make(bytes(1000))), message)
        kind = data.draw(st.sampled_from(ANY_LENGTH), label="kind")
        out = conv.process(ACCEPTED[kind](pcm[start:end]))
        assert type(out) is bytes
        pieces.append(out)
        start = end
        assert len(b"".join(pieces)) == expected_size(end, in_ch, out_ch, r, sample_bytes)
    assert b"".join(pieces) == whole

    conv.reset()
    assert conv.process(pcm) == whole
