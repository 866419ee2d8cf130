"""Converter.process: the buffers it reads and those it refuses, its arguments, mixing
down and encoding, output counts, bit-exact agreement with tests/reference.py, outputs
too large for memory; and, drawn at random, any arguments, buffer kinds and cuts."""

import array
import mmap
import sys
from fractions import Fraction
from math import gcd

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import reference
import sonoweave
from buffers import ACCEPTED, REFUSED
from sonoweave import Converter
from support import (RATIOS, STREAM_PCM, Index, f32, i16, linux_only, noise, pcm, raises, run_fresh, stream_through,
                     unless_sanitized)

# ---- buffer intake ----------------------------------------------------------------

# Two pieces of the stream, each of 1002 bytes: after HEAD (1001 bytes of stereo) both
# end inside a frame, so an over-read or a wrong start changes the bytes held over.
FIRST, SECOND = STREAM_PCM[2000:3002], STREAM_PCM[4000:5002]


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_buffer_read_as_its_flat_bytes(make):
    def case(conv):
        accepted = []
        for piece in (FIRST, SECOND):
            obj = make(piece)
            out = conv.process(obj)
            assert type(out) is bytes
            accepted.append((memoryview(obj).tobytes(), out))
        return accepted

    stream_through(case)


@pytest.mark.parametrize("make, exc, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_buffer_leaves_stream_and_buffer_as_before(make, exc, message):
    def case(conv):
        bad = make(FIRST)
        refs = sys.getrefcount(bad)
        raises(exc, lambda: conv.process(bad), message)
        # None and small ints are shared by the whole interpreter, whose own work moves
        # their counts; every other refused object is the test's alone.
        if not (bad is None or type(bad) is int):
            assert sys.getrefcount(bad) == refs  # the view, if any, was released
        return []

    stream_through(case)


def test_data_by_keyword():
    assert Converter(16000, 1, 16000, 1).process(data=b"\x01\x02") == b"\x01\x02"


BINDING = [
    (lambda c: c.process(b"", b""),
     "Converter.process() takes 1 positional arguments but 2 were given"),
    (lambda c: c.process(),
     "Converter.process() missing 1 required positional argument: 'data'"),
    (lambda c: c.process(buf=b""),
     "Converter.process() got an unexpected keyword argument 'buf'"),
    (lambda c: c.process(b"", data=b""),
     "Converter.process() got multiple values for argument 'data'"),
]


@pytest.mark.parametrize("call, message", BINDING, ids=[m for _, m in BINDING])
def test_binding_errors(call, message):
    conv = Converter(16000, 1, 16000, 1)
    raises(TypeError, lambda: call(conv), message)


def test_buffers_released_after_success_and_refusal():
    conv = Converter(48000, 2, 44100, 1)
    data = bytearray(noise(100, 2) + b"\x01")
    conv.process(data)
    data.extend(b"\x02\x03")  # BufferError if still exported
    del data[:7]
    view = memoryview(data)
    strided = view[::2]
    with pytest.raises(ValueError):
        conv.process(strided)
    strided.release()  # BufferError if process still held an export of it
    view.release()
    data.extend(b"\x04")
    samples = array.array("h", [1, 2])
    with pytest.raises(BufferError):
        conv.process(samples)
    samples.append(3)  # BufferError if still exported


# ---- equal rates: downmix and encoding ---------------------------------------------


@pytest.mark.parametrize(
    "in_ch, out_ch, dtype, frames, expected",
    [
        # means halfway between integers round away from zero
        (
            2,
            2,
            "i16",
            [(100, -100), (1, 2), (-1, -2), (3, 4), (-3, -4), (32767, -32768), (32767, 32766), (-32768, -32768)],
            [0, 0, 2, 2, -2, -2, 4, 4, -4, -4, -1, -1, 32767, 32767, -32768, -32768],
        ),
        (3, 1, "i16", [(1, 1, 2), (1, 1, 0), (1, 0, 0), (-1, -1, -2), (32767, 32767, 32767)], [1, 1, 0, -1, 32767]),
        (1, 2, "i16", [(5,), (-7,), (-32768,)], [5, 5, -7, -7, -32768, -32768]),
        (1, 3, "i16", [(32767,), (0,)], [32767, 32767, 32767, 0, 0, 0]),
        (1, 1, "f32", [(-32768,), (16384,), (1,), (0,), (32767,)], [-1.0, 0.5, 2.0**-15, 0.0, 32767 / 32768]),
        (2, 1, "f32", [(1, 2), (-32768, 32767), (-1, 0)], [1.5 / 32768, -0.5 / 32768, -0.5 / 32768]),
        (1, 2, "f32", [(-16384,)], [-0.5, -0.5]),
    ],
)
def test_equal_rates_mix_and_encode(in_ch, out_ch, dtype, frames, expected):
    out = Converter(16000, in_ch, 16000, out_ch, dtype).process(pcm(*frames))
    assert (i16(out) if dtype == "i16" else f32(out)) == expected


@settings(deadline=None)
@given(st.binary(max_size=600))
def test_equal_rates_mono_i16_is_identity(data):
    conv = Converter(44100, 1, 44100, 1)
    whole = len(data) - len(data) % 2
    assert conv.process(data) == data[:whole]
    assert conv.process(b"\x00") == (data[whole:] + b"\x00" if whole != len(data) else b"")


def test_sum_in_channel_order_with_many_channels():
    # 1000 loud channels: partial sums exceed 2**24, so float32 rounding depends on
    # the order of the additions.
    rng = np.random.default_rng(7)
    channels = 1000
    data = rng.integers(30000, 32768, size=20 * channels, dtype=np.int16).astype("<i2").tobytes()
    frames = np.frombuffer(data, "<i2").reshape(-1, channels)
    reversed_means = [reference.mix(list(f[::-1])) for f in frames]
    assert [reference.mix(list(f)) for f in frames] != reversed_means  # the data can tell
    out = Converter(8000, channels, 8000, 1, "f32").process(data)
    assert out == reference.Converter(8000, channels, 8000, 1, "f32").process(data)


# ---- output counts ----------------------------------------------------------------


@pytest.mark.parametrize(
    "rates, calls, expected",
    [
        ((48000, 16000), [3, 2, 1], [1, 0, 1]),
        ((48000, 16000), [10, 2], [3, 1]),
        ((44100, 48000), [147], [160]),
        ((44100, 48000), [1, 146, 147], [1, 159, 160]),
        ((16000, 48000), [1, 0, 5], [3, 0, 15]),
    ],
)
def test_output_counts(rates, calls, expected):
    conv = Converter(rates[0], 1, rates[1], 1)
    assert [len(conv.process(bytes(2 * n))) // 2 for n in calls] == expected


@pytest.mark.parametrize("rates", RATIOS, ids=[f"{a}-{b}" for a, b in RATIOS])
def test_stream_output_count_has_no_drift(rates):
    up, down = reference.reduce(*rates)
    rng = np.random.default_rng(sum(rates))
    conv = Converter(rates[0], 3, rates[1], 2, "f32")
    total_in = total_out = 0
    for n in rng.integers(0, 5000, size=60):
        total_in += int(n)
        total_out += len(conv.process(bytes(6 * int(n)))) // 8
        assert total_out == total_in * up // down


@pytest.mark.parametrize("dtype", ["i16", "f32"])
@pytest.mark.parametrize("out_ch", [1, 2, 3])
def test_frames_that_yield_no_sample_yet(dtype, out_ch):
    # Two frames at 3:1 give no output on a fresh converter: the resampled scratch has
    # never been needed. Under UndefinedBehaviorSanitizer this once reported a copy
    # from its null storage.
    conv = Converter(48000, 1, 16000, out_ch, dtype)
    assert conv.process(STREAM_PCM[:4]) == b""
    rest = conv.process(STREAM_PCM[4:40])
    assert rest == Converter(48000, 1, 16000, out_ch, dtype).process(STREAM_PCM[:40])


# ---- bit-exact agreement with the reference model -----------------------------------


def shaped(frames, channels, seed):
    """Noise, a loud square wave (overshoot and clipping) and silence, interleaved."""
    rng = np.random.default_rng(seed)
    square = np.where((np.arange(frames) // 7) % 2 == 0, 32767, -32768)
    x = rng.integers(-32768, 32768, size=(frames, channels))
    x[frames // 3 : 2 * frames // 3] = square[frames // 3 : 2 * frames // 3, None]
    x[-frames // 6 :] = 0
    return x.astype("<i2").tobytes()


@pytest.mark.parametrize(
    "in_rate, in_ch, out_rate, out_ch, dtype",
    [
        (44100, 2, 48000, 1, "f32"),
        (44100, 1, 48000, 2, "i16"),
        (48000, 2, 44100, 2, "f32"),
        (48000, 6, 16000, 1, "i16"),
        (48000, 1, 16000, 1, "f32"),
        (16000, 1, 48000, 1, "i16"),
        (16000, 3, 48000, 1, "f32"),
        (22050, 2, 16000, 3, "f32"),
        (8000, 1, 16000, 1, "f32"),
        (8000, 1, 44100, 1, "i16"),
        (44100, 1, 8000, 1, "f32"),
        (96000, 2, 44100, 1, "i16"),
        (48000, 6, 48000, 2, "f32"),
        (48000, 3, 48000, 1, "i16"),
    ],
)
def test_bit_exact_with_reference_model(in_rate, in_ch, out_rate, out_ch, dtype):
    data = shaped(300, in_ch, in_rate + in_ch)
    model = reference.Converter(in_rate, in_ch, out_rate, out_ch, dtype)
    conv = Converter(in_rate, in_ch, out_rate, out_ch, dtype)
    cut = 2 * in_ch * 111 + 1
    got = conv.process(data[:cut]) + conv.process(data[cut:])
    assert len(got) == len(data) // (2 * in_ch) * out_rate // in_rate * out_ch * (2 if dtype == "i16" else 4)
    assert got == model.process(data)
    conv.reset()
    assert conv.process(data) == reference.Converter(in_rate, in_ch, out_rate, out_ch, dtype).process(data)


@settings(max_examples=25, deadline=None)
@given(
    in_rate=st.integers(1, 2000),
    out_rate=st.integers(1, 2000),
    channels=st.integers(1, 3),
    dtype=st.sampled_from(["i16", "f32"]),
    seed=st.integers(0, 2**32 - 1),
)
def test_bit_exact_for_any_rate_pair(in_rate, out_rate, channels, dtype, seed):
    frames = min(200, 2000 * in_rate // out_rate + 1)  # the model's cost grows with the output
    data = shaped(frames, channels, seed)
    conv = Converter(in_rate, channels, out_rate, 1, dtype)
    got = conv.process(data[: len(data) // 2]) + conv.process(data[len(data) // 2 :])
    assert got == reference.Converter(in_rate, channels, out_rate, 1, dtype).process(data)


# ---- memory -----------------------------------------------------------------------

VAST = 1 << 43  # bytes: 2**42 mono frames


@pytest.fixture
def vast():
    """A read-only anonymous mapping of 8 TiB: address space only, never touched."""
    try:
        mapping = mmap.mmap(-1, VAST, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)
    except (OSError, OverflowError, ValueError) as e:
        pytest.skip(f"cannot map {VAST} bytes: {e}")
    yield mapping
    mapping.close()  # BufferError if process left its export behind


@pytest.mark.skipif(not hasattr(mmap, "MAP_PRIVATE"), reason="an 8 TiB input needs a POSIX private mapping")
@pytest.mark.parametrize(
    "rates, out_ch",
    [
        # 2**42 frames up 65536, 16 channels of f32: 2**64 bytes, past 64-bit arithmetic
        ((1, 65536), 16),
        # 2**63 bytes: fits 64 bits, not a signed machine word
        ((1, 65536), 8),
        # 7 * 2**60 bytes: a valid size that no allocator grants
        ((1, 65536), 7),
        # no resampler: 2**42 * 65535 * 4 bytes of output, 16 TiB of scratch
        ((1, 1), 65535),
    ],
)
def test_oversized_output_is_memory_error_and_stream_unchanged(vast, rates, out_ch):
    prefix, rest = noise(2, 1, 5) + b"\x01", b"\x02" + noise(1, 1, 6)
    conv = Converter(rates[0], 1, rates[1], out_ch, "f32")
    before = conv.process(prefix)
    with pytest.raises(MemoryError):
        conv.process(vast)
    with memoryview(vast) as view, pytest.raises(MemoryError):
        conv.process(data=view[1:])
    assert conv.latency_samples == Converter(rates[0], 1, rates[1], 1).latency_samples
    after = conv.process(rest)
    untouched = Converter(rates[0], 1, rates[1], out_ch, "f32")
    assert before + after == untouched.process(prefix) + untouched.process(rest)
    assert conv.reset() is None


def test_output_too_large_for_memory_leaves_the_stream():
    # 1,000,000 frames upsampled 24 times onto 65535 channels of f32: 6.3 TB of output.
    # The size is planned and refused before the stream moves.
    fmt = (8000, 1, 192000, 65535, "f32")
    conv, reference = Converter(*fmt), Converter(*fmt)
    head, tail = STREAM_PCM[:101], STREAM_PCM[101:121]
    first = conv.process(head)
    raises(MemoryError, lambda: conv.process(bytes(2_000_000)))
    assert first + conv.process(tail) == reference.process(head + tail)


# A 48 MB result: the converter keeps nothing of it once the call returns.
HUGE_CALL = """
    import sonoweave
    from support import proc_self

    conv = sonoweave.Converter(8000, 1, 48000, 1, "f32")
    conv.process(bytes(4000))
    before = proc_self("VmRSS")
    out = conv.process(bytes(4_000_000))
    size = len(out)
    del out
    print((size, proc_self("VmRSS") - before))
"""


@linux_only
@unless_sanitized("AddressSanitizer keeps freed memory in quarantine")
def test_a_huge_call_leaves_no_scratch_behind():
    size, grown = run_fresh(HUGE_CALL)
    assert size == 48_000_000
    assert grown < 4 * 2**20, grown


# ---- any arguments, buffers and cuts ----------------------------------------------------
# Valid arguments give a converter whose output does not depend on how the stream is
# cut or wrapped, with sizes floor(frames * up / down) * out_channels * (2 | 4); invalid
# ones raise exactly the exception type of the first check they fail. Refused buffers
# in the middle of a stream leave it as if they had never been passed.

COMMON_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000]
# Reduced factors of 44101 to 131072 (the cap): tables of 12 to 34 MB, each built once
# per process.
WIDE_PAIRS = [(48000, 44101), (44101, 48000), (131072, 131071), (131071, 131072)]
MAX_FACTOR = 1 << 17


# Each constructor argument is drawn as (value, the exception its conversion raises or None).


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


# From the tables of buffers.py: the accepted kinds that keep every byte of any length
# (none cut or reshaped to a fixed size), and every refused kind that needs no
# _testbuffer.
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
