"""Analytic signals through the converter: a clean sine stays clean, a tone above
the output band is removed, the response around the cut-off is the one docs/api.md
gives, a click comes out at the reported latency."""

import numpy as np
import pytest

from sonoweave import Converter


def tone(rate, freq, seconds, amplitude=0.5):
    n = np.arange(int(rate * seconds))
    return np.round(amplitude * 32768 * np.sin(2 * np.pi * freq * n / rate)).astype("<i2")


def convert(in_rate, out_rate, samples):
    out = Converter(in_rate, 1, out_rate, 1, "f32").process(samples.tobytes())
    return np.frombuffer(out, "<f4").astype(np.float64)


@pytest.mark.parametrize(
    "in_rate, out_rate",
    [(44100, 48000), (48000, 44100), (22050, 16000), (16000, 48000), (48000, 16000)],
)
def test_sine_stays_clean(in_rate, out_rate):
    # Fit sine, cosine and DC at the tone's frequency after the start-up transient;
    # everything else (aliases, images, passband ripple, noise) is in the residual.
    freq, skip = 1000.0, 200
    y = convert(in_rate, out_rate, tone(in_rate, freq, 0.5))[skip:]
    t = (np.arange(len(y)) + skip) / out_rate
    basis = np.stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t), np.ones_like(t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    sine = basis[:, :2] @ coef[:2]
    residual = y - basis @ coef
    sinad = 10 * np.log10(np.sum(sine**2) / np.sum(residual**2))
    assert sinad > 85.0
    assert np.hypot(*coef[:2]) == pytest.approx(0.5, abs=1e-3)  # unit gain in the passband


def test_tone_above_the_output_band_is_removed():
    # 12 kHz into 16 kHz output would alias to 4 kHz.
    y = convert(48000, 16000, tone(48000, 12000.0, 1.0))[500:]
    assert 20 * np.log10(np.sqrt(np.mean(y**2)) / (0.5 / np.sqrt(2))) < -90.0


def level_db(y, rate, freq, amplitude=0.5):
    """Level of the component at freq in y, relative to amplitude, by a least-squares fit."""
    t = np.arange(len(y)) / rate
    basis = np.stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t), np.ones_like(t)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    return 20 * np.log10(np.hypot(*coef[:2]) / amplitude)


# (fraction k of the lower Nyquist frequency N, gain in dB as docs/api.md states it, tolerance).
# Below 1 a tone at kN keeps that gain. Above 1 the gain is that of the band's edge folding
# back: lowering the rate, a tone at kN comes back at (2 - k)N; raising it, a tone at (2 - k)N
# leaves an image at kN.
RESPONSE = [
    (0.5, 0.0, 0.005),
    (0.8, 0.0, 0.005),
    (0.85, -0.1, 0.02),
    (0.9, -0.6, 0.05),
    (0.96, -3.0, 0.2),
    (1.05, -12.6, 0.1),
    (1.1, -23.0, 0.1),
    (1.15, -39.0, 0.5),
    (1.2, -65.0, 1.0),
]
RESPONSE_RATIOS = [(48000, 16000), (44100, 16000), (48000, 8000), (16000, 48000), (44100, 48000)]


@pytest.mark.parametrize("in_rate, out_rate", RESPONSE_RATIOS, ids=[f"{a}-{b}" for a, b in RESPONSE_RATIOS])
def test_response_around_the_cutoff(in_rate, out_rate):
    band = min(in_rate, out_rate)  # 2N
    for k, expected_db, tolerance in RESPONSE:
        sent, heard = k * band / 2, k * band / 2
        if k > 1:
            if out_rate < in_rate:
                heard = band - sent
            else:
                sent = band - heard
        y = convert(in_rate, out_rate, tone(in_rate, sent, 1.0))[200:]
        assert level_db(y, out_rate, heard) == pytest.approx(expected_db, abs=tolerance), (k, sent, heard)


CLICK_RATIOS = [
    (44100, 48000),
    (48000, 44100),
    (16000, 48000),
    (48000, 16000),
    (22050, 16000),
    (8000, 16000),
    (16000, 8000),
    (8000, 44100),
    (44100, 8000),
    (96000, 44100),
]


@pytest.mark.parametrize("in_rate, out_rate", CLICK_RATIOS, ids=[f"{a}-{b}" for a, b in CLICK_RATIOS])
def test_click_peaks_at_latency(in_rate, out_rate):
    conv = Converter(in_rate, 2, out_rate, 1, "f32")
    frames = np.zeros((4 * in_rate // 100, 2), "<i2")  # 40 ms
    frames[0] = 32767
    y = np.frombuffer(conv.process(frames.tobytes()), "<f4")
    assert abs(int(np.argmax(np.abs(y))) - conv.latency_samples) <= 1


def test_equal_rates_have_no_delay():
    conv = Converter(48000, 1, 48000, 1)
    click = np.zeros(100, "<i2")
    click[0] = 1000
    assert conv.latency_samples == 0
    assert conv.process(click.tobytes()) == click.tobytes()


def test_integer_upsampling_passes_input_samples_through():
    # 16000 -> 48000: phase 0 is a unit impulse 16 taps back, so output 3k is input k - 16.
    x = np.random.default_rng(11).integers(-32768, 32768, 400, dtype=np.int16).astype("<i2")
    y = np.frombuffer(Converter(16000, 1, 48000, 1).process(x.tobytes()), "<i2")
    assert len(y) == 3 * len(x)
    assert not y[0:48:3].any()
    assert np.array_equal(y[48::3], x[:-16])
