"""A converter's stream across calls: the partial frame held over to the next call,
a stream cut at any byte giving what one call gives, and reset, which starts the
stream again as a fresh converter would."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sonoweave import Converter
from support import RATIOS, i16, noise, pcm

# ---- partial frames -----------------------------------------------------------------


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


# ---- reset ---------------------------------------------------------------------------

RESET_RATIOS = [(44100, 48000), (48000, 44100), (48000, 16000), (16000, 48000), (22050, 16000), (16000, 16000)]


def test_reset_returns_none_and_takes_no_arguments():
    conv = Converter(48000, 1, 16000, 1)
    assert conv.reset() is None
    with pytest.raises(TypeError, match="takes no arguments"):
        conv.reset(1)


@pytest.mark.parametrize("rates", RESET_RATIOS, ids=[f"{a}-{b}" for a, b in RESET_RATIOS])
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


@pytest.mark.parametrize("rates", [(16000, 16000), (44100, 48000)])
def test_reset_discards_held_bytes(rates):
    conv = Converter(rates[0], 2, rates[1], 1)
    data = noise(40, 2, 3)
    conv.process(data[:3])
    conv.reset()
    assert conv.process(data) == Converter(rates[0], 2, rates[1], 1).process(data)
