"""Converter.process: buffer intake, the pipeline's arithmetic, partial frames,
output counts, bit-exact agreement with tests/reference.py, and MemoryError."""

import array
import mmap
import struct
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference
from sonoweave import Converter
from buffers import ACCEPTED, REFUSED
from support import STREAM_PCM, raises, stream_through

RATIOS = [
    (44100, 48000),
    (48000, 44100),
    (48000, 16000),
    (16000, 48000),
    (22050, 16000),
    (8000, 16000),
    (24000, 48000),
]


def noise(frames, channels, seed=0):
    """Full-scale random int16 PCM, interleaved little-endian."""
    rng = np.random.default_rng(seed)
    return rng.integers(-32768, 32768, size=frames * channels, dtype=np.int16).astype("<i2").tobytes()


def pcm(*frames):
    return b"".join(struct.pack(f"<{len(f)}h", *f) for f in frames)


def i16(data):
    return list(struct.unpack(f"<{len(data) // 2}h", data))


def f32(data):
    return list(struct.unpack(f"<{len(data) // 4}f", data))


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


# ---- partial frames ---------------------------------------------------------------


def test_partial_frame_is_completed_by_next_call():
    conv = Converter(16000, 2, 16000, 1)
    data = pcm((100, 200), (300, 500), (-7, -9))
    assert i16(conv.process(data[:5])) == [150]
    assert conv.process(data[5:6]) == b""
    assert i16(conv.process(data[6:])) == [400, -8]


@pytest.mark.parametrize("channels", [1, 2, 6])
def test_buffer_shorter_than_a_frame_returns_nothing_and_is_kept(channels):
    frame = pcm(tuple(range(1000, 1000 + 100 * channels, 100)))
    conv = Converter(16000, channels, 16000, 1)
    for b in frame[:-1]:
        assert conv.process(bytes([b])) == b""
        assert conv.process(b"") == b""
    assert conv.process(frame[-1:]) == Converter(16000, channels, 16000, 1).process(frame)


@pytest.mark.parametrize("rates", [(16000, 16000), (44100, 48000)])
def test_reset_discards_held_bytes(rates):
    conv = Converter(rates[0], 2, rates[1], 1)
    data = noise(40, 2, 3)
    conv.process(data[:3])
    conv.reset()
    assert conv.process(data) == Converter(rates[0], 2, rates[1], 1).process(data)


@pytest.mark.parametrize("channels", [1, 2, 3, 6])
@pytest.mark.parametrize("rates", RATIOS, ids=[f"{a}-{b}" for a, b in RATIOS])
@settings(max_examples=12, deadline=None)
@given(
    dtype=st.sampled_from(["i16", "f32"]),
    frames=st.integers(0, 400),
    seed=st.integers(0, 2**32 - 1),
    cuts=st.lists(st.floats(0, 1), max_size=8),
)
def test_split_at_any_byte_equals_one_call(rates, channels, dtype, frames, seed, cuts):
    data = noise(frames, channels, seed) + bytes(seed % (2 * channels))  # maybe a partial tail
    offsets = sorted(int(c * len(data)) for c in cuts)
    conv = Converter(rates[0], channels, rates[1], 2, dtype)
    pieces = [conv.process(data[a:b]) for a, b in zip([0, *offsets], [*offsets, len(data)])]
    assert b"".join(pieces) == Converter(rates[0], channels, rates[1], 2, dtype).process(data)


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

