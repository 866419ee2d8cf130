"""Draws the figures of the README from the installed module.

    pip install ".[docs]" && python docs/make_plots.py [OUT_DIR]

frequency_response.png: the resampling filter of a few ratios, measured through
Converter.process alone; the figures the README quotes from it are printed. With the ratio reduced to up/down, output m of an impulse
at input j is h[(m + 1) down - 1 - j up] of the filter h that runs at up x in_rate;
impulses at j = 0 .. down - 1 reach every tap of h once.

sweep_spectrogram.png: a linear sweep across the whole 48 kHz band, before and after
conversion to 16 kHz, beside plain decimation (every third sample) for contrast.
"""

import sys
from math import gcd
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import sonoweave  # noqa: E402

RATIOS = [(48000, 16000), (16000, 48000), (44100, 48000), (48000, 44100), (48000, 8000)]
IMPULSE = 32767  # the largest int16, so the taps come back at almost full float precision


def measured_filter(in_rate: int, out_rate: int) -> tuple[np.ndarray, int]:
    """(taps of h normalised to unit DC gain, rate of h in Hz) as seen through process()."""
    g = gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    length = 32 * max(up, down) + 1  # long enough, checked below
    h = np.zeros(length + down * up + up)
    seen = np.zeros_like(h, dtype=bool)
    for j in range(down):
        frames = j + length // up + 2
        x = np.zeros(frames, dtype="<i2")
        x[j] = IMPULSE
        y = np.frombuffer(sonoweave.Converter(in_rate, 1, out_rate, 1, "f32").process(x.view(np.uint8)), "<f4")
        n = (np.arange(len(y)) + 1) * down - 1 - j * up
        keep = (n >= 0) & (n < len(h))
        h[n[keep]] = y[keep]
        seen[n[keep]] = True
    assert seen[:length].all(), "some taps were never reached"
    assert not h[length:].any(), "the filter is longer than expected"
    h = h[:length]
    return h / h.sum(), up * in_rate


def response(in_rate: int, out_rate: int) -> tuple[np.ndarray, np.ndarray]:
    """(frequency / lower Nyquist frequency, gain in dB) of the measured filter, finely sampled."""
    h, fs = measured_filter(in_rate, out_rate)
    nyquist = min(in_rate, out_rate) / 2
    nfft = 1 << int(np.ceil(np.log2(len(h) * 64)))
    f = np.fft.rfftfreq(nfft, 1 / fs) / nyquist
    return f, 20 * np.log10(np.maximum(np.abs(np.fft.rfft(h, nfft)), 1e-12))


# Fractions of the lower Nyquist frequency at which the README gives the gain. Above 1, on a
# lowered rate, it is the level at which a tone there comes back into the band, mirrored
# about the Nyquist frequency (on a raised rate, the level of the image of a tone below it).
QUOTED = [0.85, 0.9, 0.96, 1.0, 1.05, 1.1, 1.15, 1.2]
STOPBAND_DB = -100.0


def print_figures(responses: dict[tuple[int, int], tuple[np.ndarray, np.ndarray]]) -> None:
    print("gain in dB at fractions of the lower Nyquist frequency:")
    print(f"{'ratio':>18} {'0-0.8 within':>12}" + "".join(f"{k:>8g}" for k in QUOTED)
          + f" {'< ' + f'{STOPBAND_DB:g}' + ' dB from':>16} {'lobes up to':>11}")
    for (in_rate, out_rate), (f, db) in responses.items():
        flat = np.abs(db[f <= 0.8]).max()
        stop_from = f[np.nonzero(db >= STOPBAND_DB)[0][-1] + 1]
        rising = np.nonzero((np.diff(db) > 0) & (f[:-1] > stop_from))[0]  # the first lobe onwards
        lobes = db[rising[0]:].max()
        print(f"{in_rate:>8} -> {out_rate:<6} {flat:>11.4f} " + "".join(f"{np.interp(k, f, db):>8.2f}" for k in QUOTED)
              + f" {stop_from:>16.3f} {lobes:>11.1f}")


def plot_response(path: Path, responses: dict[tuple[int, int], tuple[np.ndarray, np.ndarray]]) -> None:
    fig, (full, edge) = plt.subplots(1, 2, figsize=(11, 4.2), gridspec_kw={"width_ratios": [3, 2]})
    for (in_rate, out_rate), (f, db) in responses.items():
        shown = f <= 2.5
        label = f"{in_rate} \u2192 {out_rate} Hz"
        full.plot(f[shown], db[shown], lw=1, label=label)
        edge.plot(f[shown], db[shown], lw=1, label=label)
    for ax in (full, edge):
        ax.axvline(1.0, color="0.5", lw=0.8, ls="--")
        ax.grid(True, color="0.9")
        ax.set_xlabel("frequency / lower Nyquist frequency  (1.0 = min(in, out) / 2)")
    full.set(xlim=(0, 2.5), ylim=(-160, 10), ylabel="gain (dB)", title="Filter response, measured through process()")
    edge.set(xlim=(0.5, 1.3), ylim=(-30, 3), title="Around the cut-off")
    full.legend(loc="lower left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_sweep(path: Path) -> None:
    rate, seconds = 48000, 4.0
    t = np.arange(int(rate * seconds)) / rate
    phase = 2 * np.pi * (rate / 2) * t**2 / (2 * seconds)  # 0 Hz to 24 kHz, linearly
    x = np.round(0.5 * np.sin(phase) * 32767).astype("<i2")
    conv = sonoweave.Converter(rate, 1, 16000, 1, "f32")
    y = np.frombuffer(conv.process(x.view(np.uint8)), "<f4")
    naive = x[::3] / 32768

    fig, axes = plt.subplots(1, 3, figsize=(13, 4), sharex=True)
    panels = [
        (x / 32768, rate, "Input: 48 kHz sweep, 0 to 24 kHz"),
        (y, 16000, "sonoweave to 16 kHz"),
        (naive, 16000, "Every third sample (no filter)"),
    ]
    for ax, (signal, fs, title) in zip(axes, panels):
        ax.specgram(signal, NFFT=1024, Fs=fs, noverlap=768, window=np.blackman(1024),
                    cmap="magma", vmin=-140, vmax=-20, scale="dB", mode="psd")
        ax.set(title=title, xlabel="time (s)", ylim=(0, fs / 2))
        ax.set_yticks(np.arange(0, fs / 2 + 1, 4000 if fs > 16000 else 2000))
        ax.set_yticklabels([f"{v / 1000:g}" for v in ax.get_yticks()])
    axes[0].set_ylabel("frequency (kHz)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    out.mkdir(parents=True, exist_ok=True)
    responses = {(i, o): response(i, o) for i, o in RATIOS}
    print_figures(responses)
    plot_response(out / "frequency_response.png", responses)
    plot_sweep(out / "sweep_spectrogram.png")
    print(f"wrote {out / 'frequency_response.png'} and {out / 'sweep_spectrogram.png'}")


if __name__ == "__main__":
    main()
