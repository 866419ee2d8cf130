"""The filter, seen through analytic signals: the taps an impulse shows, every phase's
unit gain, the input samples a whole-factor rise keeps, a clean sine kept clean, a tone
above the output band removed, the response around the cut-off that docs/api.md gives,
and the delay: latency_samples, where a click comes out."""

import numpy as np
import pytest

import reference
from sonoweave import Converter


def tone(rate, freq, seconds, amplitude=0.5):
    n = np.arange(int(rate * seconds))
    return np.round(amplitude * 32768 * np.sin(2 * np.pi * freq * n / rate)).astype("<i2")


def convert(in_rate, out_rate, samples):
    out = Converter(in_rate, 1, out_rate, 1, "f32").process(samples.tobytes())
    return np.frombuffer(out, "<f4").astype(np.float64)


# ---- the taps ----------------------------------------------------------------------------
#
# Input 16384 is exactly 0.5 and "f32" output is exact, so 2 * output is the exact
# sum of the taps that met the input. An impulse shows a table's taps in time order.


def impulse_response(in_rate, out_rate, at=50, frames=200):
    x = np.zeros(frames, "<i2")
    x[at] = 16384
    out = Converter(in_rate, 1, out_rate, 1, "f32").process(x.tobytes())
    return np.frombuffer(out, "<f4").astype(np.float64) * 2


@pytest.mark.parametrize(
    "in_rate, out_rate, taps",
    [
        # 2:1. Phase 1 taps 14..17 sit 3 and 1 outputs either side of the centre,
        # its taps 0 and 31 at 31 outputs.
        (8000, 16000, {-3: -0.201786, -1: 0.633074, 0: 1.0, 1: 0.633074, 3: -0.201786,
                       -31: -4.09759e-6, 31: -4.09759e-6}),
        # 3:1. Phase 1 taps 14..17 at -5, -2, 1, 4; phase 2 is phase 1 reversed.
        (16000, 48000, {-5: -0.155425, -2: 0.409411, 1: 0.824943, 4: -0.198688, 0: 1.0,
                        5: -0.155425, 2: 0.409411, -1: 0.824943, -4: -0.198688}),
    ],
    ids=["2:1", "3:1"],
)
def test_raised_rate_taps(in_rate, out_rate, taps):
    y = impulse_response(in_rate, out_rate)
    centre = int(np.argmax(y))
    assert {d: y[centre + d] for d in taps} == pytest.approx(taps, rel=2e-6, abs=1e-11)
    # 16 zero crossings each side of the centre: 32 * up + 1 taps in all
    nonzero = np.flatnonzero(y)
    up = out_rate // in_rate
    assert (centre - nonzero[0], nonzero[-1] - centre) == (16 * up, 16 * up)


def test_lowered_rate_taps():
    # 1:2: one phase of 65 taps; an output meets every other tap, so an impulse on an
    # odd and then an even input shows both halves.
    odd = impulse_response(16000, 8000, at=51)
    assert odd.max() == pytest.approx(0.4999997, rel=2e-7)
    beside = np.sort(impulse_response(16000, 8000, at=50))[-2:]
    assert beside == pytest.approx([0.316537, 0.316537], rel=2e-6)


@pytest.mark.parametrize(
    "in_rate, out_rate, up, samples, seed",
    [(8000, 16000, 2, 300, 2), (16000, 48000, 3, 300, 3), (8000, 40000, 5, 300, 5), (11025, 44100, 4, 300, 4),
     (16000, 48000, 3, 400, 11)],
)
def test_raised_by_whole_factor_keeps_every_input_sample(in_rate, out_rate, up, samples, seed):
    # Phase 0 is the unit impulse at tap 16: output up * k is input k - 16, exactly, and
    # silence before the first input arrives there.
    x = np.random.default_rng(seed).integers(-32768, 32768, samples, dtype=np.int16).astype("<i2")
    y = np.frombuffer(Converter(in_rate, 1, out_rate, 1).process(x.tobytes()), "<i2")
    assert len(y) == up * len(x)
    assert not y[0:16 * up:up].any()
    assert np.array_equal(y[16 * up::up], x[:-16])


@pytest.mark.parametrize(
    "in_rate, out_rate",
    [(44100, 48000), (48000, 44100), (16000, 48000), (48000, 16000), (8000, 16000),
     (16000, 8000), (48000, 32000), (32000, 48000), (22050, 48000), (48000, 22050)],
)
def test_every_phase_has_unit_gain(in_rate, out_rate):
    # A constant reaches every phase; each must pass it unchanged.
    conv = Converter(in_rate, 1, out_rate, 1, "f32")
    y = np.frombuffer(conv.process(np.full(6000, 16384, "<i2").tobytes()), "<f4")
    settled = y[2 * conv.latency_samples + 2:]
    assert len(settled) > 1000
    assert np.abs(settled.astype(np.float64) - 0.5).max() < 1e-6


# ---- the response ------------------------------------------------------------------------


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


# ---- the delay ---------------------------------------------------------------------------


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
