"""What sonoweave-convert writes: its timing against the input."""

import math
import random
import runpy
import struct
from pathlib import Path

import pytest

import sonoweave_cli
from test_cli import fmt_chunk, read_wav, riff

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_in_process(*args):
    """The tool's main() in this process, which is cheaper than a child and sees patches."""
    return sonoweave_cli.main([*map(str, args)])


def tone(frames, channels, rate, freq, amplitude=16000.0):
    """Channel c is the tone at amplitude / (c + 1): its mono mix is the tone scaled."""
    values = [
        round(amplitude / (c + 1) * math.sin(2 * math.pi * freq * n / rate))
        for n in range(frames)
        for c in range(channels)
    ]
    return struct.pack(f"<{len(values)}h", *values)


def lag(samples, freq, rate, edge):
    """How late, in samples, the tone in `samples[edge:-edge]` is against the tone at phase
    0 at sample 0: least squares on sin and cos at the known frequency."""
    w = 2 * math.pi * freq / rate
    ss = sc = cc = ys = yc = 0.0
    for k in range(edge, len(samples) - edge):
        s, c, y = math.sin(w * k), math.cos(w * k), samples[k]
        ss, sc, cc, ys, yc = ss + s * s, sc + s * c, cc + c * c, ys + y * s, yc + y * c
    det = ss * cc - sc * sc
    a, b = (ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det  # y = a sin + b cos
    return -math.atan2(b, a) / w  # a sin(w (k - d)) has b / a = -tan(w d)


# in_rate, out_rate, in_channels; the timing each ratio had when only the rounded
# latency_samples was dropped is in the comment, in output samples (+ late).
RATIOS = [
    (48000, 16000, 2),  # +0.333
    (44100, 48000, 1),  # +0.422
    (11025, 16000, 2),  # +0.222
    (192000, 48000, 1),  # +0.25
    (96000, 48000, 2),  # -0.5
    (16000, 8000, 1),  # -0.5
    (32000, 48000, 2),  # -0.5
    (8000, 16000, 1),
    (48000, 44100, 2),
    (16000, 48000, 1),
    (44100, 16000, 2),
    (22050, 16000, 1),
    (8000, 8000, 2),
]


@pytest.mark.parametrize("in_rate, out_rate, channels", RATIOS)
def test_output_frame_k_lies_at_input_time_k_in_over_out(tmp_path, in_rate, out_rate, channels):
    freq = min(in_rate, out_rate) / 10
    frames = in_rate // 20 + 7
    data = tone(frames, channels, in_rate, freq)
    (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(channels, in_rate), data))
    assert run_in_process(tmp_path / "in.wav", tmp_path / "out.wav", "-r", out_rate, "-t", "f32") == 0
    body = read_wav(tmp_path / "out.wav").data
    samples = struct.unpack(f"<{len(body) // 4}f", body)
    assert len(samples) == frames * out_rate // in_rate
    assert abs(lag(samples, freq, out_rate, len(samples) // 5)) < 0.01
    # The README's recipe gives the same bytes, however the input is cut.
    recipe = runpy.run_path(str(EXAMPLES / "ending_a_stream.py"))["aligned"]
    rng = random.Random(in_rate + out_rate)
    cuts = sorted(rng.sample(range(0, len(data), 2 * channels), 5)) + [len(data)]
    pieces = [data[a:b] for a, b in zip([0, *cuts], cuts)]
    assert b"".join(recipe(pieces, in_rate, channels, out_rate, 1, "f32")) == body


def test_a_filter_whose_delay_does_not_round_to_its_latency_is_refused():
    assert sonoweave_cli.alignment(48000, 16000, 15) == (2, 16)  # 46/3 samples, 2 frames ahead
    with pytest.raises(AssertionError, match="does not round to its latency_samples"):
        sonoweave_cli.alignment(48000, 16000, 16)
