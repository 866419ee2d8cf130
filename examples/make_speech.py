"""Writes speech.wav: two seconds of a synthetic voice, 48 kHz stereo 16-bit PCM.

    python examples/make_speech.py [OUT.wav]

A source-filter model: a Rosenberg glottal pulse train with a falling pitch contour,
three formant resonators gliding between vowels, and bursts of high-passed noise for
the fricatives. The right channel is the left at 3/4 level, so a mix-down is audible.
Standard library only, seeded, so the output is the same on every run.
"""

import math
import random
import sys
import wave
from pathlib import Path

RATE = 48000
SECONDS = 2.0

# (F1, F2, F3) in Hz, adult male averages.
VOWELS = {
    "a": (730.0, 1090.0, 2440.0),
    "e": (530.0, 1840.0, 2480.0),
    "i": (270.0, 2290.0, 3010.0),
    "o": (570.0, 840.0, 2410.0),
    "u": (300.0, 870.0, 2240.0),
}
BANDWIDTHS = (80.0, 90.0, 120.0)

# (start s, end s, vowel, fricative onset?) for "so no wea ve, sa i".
SYLLABLES = [
    (0.10, 0.38, "o", True),
    (0.42, 0.66, "o", False),
    (0.70, 0.98, "i", False),
    (1.02, 1.26, "e", False),
    (1.40, 1.70, "a", True),
    (1.72, 1.92, "i", False),
]
FRICATIVE_SECONDS = 0.08


def glottal(phase: float) -> float:
    """One Rosenberg pulse over a period, phase in [0, 1)."""
    if phase < 0.4:
        return 0.5 * (1.0 - math.cos(math.pi * phase / 0.4))
    if phase < 0.56:
        return math.cos(math.pi * (phase - 0.4) / 0.32)
    return 0.0


def envelope(t: float, start: float, end: float, ramp: float = 0.03) -> float:
    if t <= start or t >= end:
        return 0.0
    edge = min(t - start, end - t)
    return 0.5 - 0.5 * math.cos(math.pi * min(1.0, edge / ramp))


def vowel_at(t: float) -> tuple[float, float, float]:
    """Formants at time t: held inside a syllable, gliding linearly between syllables."""
    for i, (start, end, vowel, _) in enumerate(SYLLABLES):
        if t < start:
            if i == 0:
                return VOWELS[vowel]
            prev = VOWELS[SYLLABLES[i - 1][2]]
            prev_end = SYLLABLES[i - 1][1]
            nxt = VOWELS[vowel]
            w = (t - prev_end) / (start - prev_end)
            return (
                prev[0] + w * (nxt[0] - prev[0]),
                prev[1] + w * (nxt[1] - prev[1]),
                prev[2] + w * (nxt[2] - prev[2]),
            )
        if t < end:
            return VOWELS[vowel]
    return VOWELS[SYLLABLES[-1][2]]


def synthesize() -> list[float]:
    rng = random.Random(20240611)
    n = int(RATE * SECONDS)
    out: list[float] = []
    phase = 0.0
    prev_pulse = 0.0
    states = [[0.0, 0.0] for _ in BANDWIDTHS]
    noise_hist = [0.0, 0.0]
    for k in range(n):
        t = k / RATE
        # Pitch falls through the phrase, with a small rise on every syllable.
        f0 = 140.0 - 35.0 * t / SECONDS
        for start, end, _, _ in SYLLABLES:
            if start <= t < end:
                f0 += 12.0 * math.sin(math.pi * (t - start) / (end - start))
        phase += f0 / RATE
        phase -= math.floor(phase)
        pulse = glottal(phase)
        source = (pulse - prev_pulse) * 40.0  # lip radiation: a first difference
        prev_pulse = pulse

        voiced = sum(envelope(t, s, e) for s, e, _, _ in SYLLABLES)
        x = source * voiced
        formants = vowel_at(t)
        y = 0.0
        for state, f, bw in zip(states, formants, BANDWIDTHS):
            # Two-pole resonator with unit gain at its centre frequency, in parallel.
            r = math.exp(-math.pi * bw / RATE)
            a1 = 2.0 * r * math.cos(2.0 * math.pi * f / RATE)
            a2 = -r * r
            v = (1.0 - r) * x + a1 * state[0] + a2 * state[1]
            state[1], state[0] = state[0], v
            y += v

        hiss = 0.0
        for start, _, _, fricative in SYLLABLES:
            if fricative:
                hiss += envelope(t, start - FRICATIVE_SECONDS, start + 0.01, ramp=0.02)
        if hiss:
            w = rng.gauss(0.0, 1.0)
            # A second difference tilts white noise towards the top of the band.
            y += 0.08 * hiss * (w - 2.0 * noise_hist[0] + noise_hist[1])
            noise_hist[1], noise_hist[0] = noise_hist[0], w
        out.append(y)
    peak = max(abs(v) for v in out)
    gain = 10 ** (-3 / 20) / peak  # peak at -3 dBFS
    return [v * gain for v in out]


def main() -> None:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("speech.wav")
    voice = synthesize()
    frames = bytearray()
    for v in voice:
        left = max(-32768, min(32767, round(v * 32767)))
        right = max(-32768, min(32767, round(v * 0.75 * 32767)))
        frames += left.to_bytes(2, "little", signed=True) + right.to_bytes(2, "little", signed=True)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))
    print(f"{path}: {len(voice)} frames, {len(voice) / RATE:.2f} s")


if __name__ == "__main__":
    main()
