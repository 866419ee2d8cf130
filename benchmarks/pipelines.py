"""The job every contender does, written the way a user of each library would write it.

Each pipeline takes interleaved int16 PCM bytes, mixes every frame to mono,
resamples and encodes ("i16" or "f32"), and returns bytes, carrying its state
from chunk to chunk. `check` runs a sine through one and says whether the
output is the job asked for.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np

import sonoweave

# audioop is deprecated in 3.11/3.12 and gone in 3.13, where the audioop-lts
# package provides the same module.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import audioop
    except ImportError:
        audioop = None

try:
    import soxr
except ImportError:
    soxr = None

try:
    import samplerate
except ImportError:  # no wheel for this Python, or not installed
    samplerate = None

try:
    import scipy.signal as scipy_signal
except ImportError:
    scipy_signal = None

SOXR_QUALITIES = ("QQ", "LQ", "MQ", "HQ", "VHQ")
SINE_HZ = 997.0


# --------------------------------------------------------------------------- scenarios


@dataclass(frozen=True)
class Scenario:
    key: str
    in_rate: int
    in_channels: int
    out_rate: int
    out_channels: int
    dtype: str  # "i16" or "f32"

    @property
    def title(self) -> str:
        def fmt(rate: int, ch: int) -> str:
            khz = f"{rate / 1000:g} kHz"
            return f"{khz} {'mono' if ch == 1 else 'stereo' if ch == 2 else f'{ch} ch'}"

        return f"{fmt(self.in_rate, self.in_channels)} → {fmt(self.out_rate, self.out_channels)} {self.dtype}"

    @property
    def out_bytes_per_sample(self) -> int:
        return 2 if self.dtype == "i16" else 4


SCENARIOS = (
    Scenario("48k2-16k1-i16", 48000, 2, 16000, 1, "i16"),
    Scenario("24k1-48k2-i16", 24000, 1, 48000, 2, "i16"),
    Scenario("44k2-48k2-f32", 44100, 2, 48000, 2, "f32"),
    Scenario("8k1-16k1-f32", 8000, 1, 16000, 1, "f32"),
)
CHUNKS_MS = (10, 20, 1000)


def chirp_plus_noise(scn: Scenario, seconds: float, seed: int = 1) -> bytes:
    """A logarithmic sweep from 60 Hz to 0.45 of the input rate, noise 40 dB down."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * scn.in_rate))
    t = np.arange(n) / scn.in_rate
    f0, f1 = 60.0, 0.45 * scn.in_rate
    k = math.log(f1 / f0) / seconds
    sweep = np.sin(2 * np.pi * f0 * (np.exp(k * t) - 1) / k)
    channels = []
    for c in range(scn.in_channels):
        gain = 0.5 if c == 0 else 0.4
        channels.append(gain * sweep + 0.005 * rng.standard_normal(n))
    x = np.stack(channels, axis=1)
    return np.clip(np.round(x * 32768), -32768, 32767).astype("<i2").tobytes()


def sine(scn: Scenario, seconds: float) -> bytes:
    n = int(round(seconds * scn.in_rate))
    s = 0.5 * np.sin(2 * np.pi * SINE_HZ * np.arange(n) / scn.in_rate)
    x = np.repeat(s[:, None], scn.in_channels, axis=1)
    return np.round(x * 32768).astype("<i2").tobytes()


def split(data: bytes, scn: Scenario, chunk_ms: int) -> list[bytes]:
    step = scn.in_rate * chunk_ms // 1000 * 2 * scn.in_channels
    return [data[i : i + step] for i in range(0, len(data), step)]


# --------------------------------------------------------------------------- contenders


@dataclass
class Pipeline:
    feed: Callable[[bytes], bytes]
    finish: Callable[[], bytes] = lambda: b""


@dataclass(frozen=True)
class Contender:
    name: str
    start: Callable[[Scenario], Pipeline]
    streaming: bool = True
    note: str = ""
    undrained: int = 0  # output frames of filter delay the contender cannot flush at the end


def float_downmix(channels: int, unit: bool) -> Callable[[bytes], np.ndarray]:
    """int16 frames to float32 mono: in [-1, 1) when unit, else in int16 scale."""
    scale = np.float32((1.0 / 32768 if unit else 1.0) / channels)
    if channels == 1:
        def mix(b: bytes) -> np.ndarray:
            x = np.frombuffer(b, "<i2").astype(np.float32)
            if unit:
                x *= scale
            return x
    elif channels == 2:
        def mix(b: bytes) -> np.ndarray:
            x = np.frombuffer(b, "<i2").astype(np.float32)
            m = x[0::2] + x[1::2]
            m *= scale
            return m
    else:
        def mix(b: bytes) -> np.ndarray:
            m = np.frombuffer(b, "<i2").reshape(-1, channels).sum(axis=1, dtype=np.float32)
            m *= scale
            return m
    return mix


def int_downmix(channels: int) -> Callable[[bytes], np.ndarray]:
    """int16 frames to int16 mono, mean rounded down."""
    if channels == 1:
        return lambda b: np.frombuffer(b, "<i2")
    if channels == 2:
        def mix(b: bytes) -> np.ndarray:
            x = np.frombuffer(b, "<i2").astype(np.int32)
            return ((x[0::2] + x[1::2]) >> 1).astype(np.int16)
        return mix
    return lambda b: (np.frombuffer(b, "<i2").reshape(-1, channels).sum(axis=1, dtype=np.int32)
                      // channels).astype(np.int16)


def float_encode(scn: Scenario) -> Callable[[np.ndarray], bytes]:
    """float32 mono (int16 scale for "i16", [-1, 1) for "f32") to output bytes."""
    copies = scn.out_channels
    if scn.dtype == "i16":
        def enc(y: np.ndarray) -> bytes:
            z = np.rint(y)
            np.clip(z, -32768, 32767, out=z)
            z = z.astype("<i2")
            return (np.repeat(z, copies) if copies > 1 else z).tobytes()
    else:
        def enc(y: np.ndarray) -> bytes:
            z = y.astype("<f4", copy=False)
            return (np.repeat(z, copies) if copies > 1 else z).tobytes()
    return enc


def start_sonoweave(scn: Scenario) -> Pipeline:
    conv = sonoweave.Converter(scn.in_rate, scn.in_channels, scn.out_rate, scn.out_channels, scn.dtype)
    return Pipeline(conv.process)


def soxr_contender(quality: str) -> Contender:
    # "i16" runs an int16 stream (integer downmix, soxr rounds and clips): measured
    # faster than a float32 stream with numpy rounding, so the peer gets its best path.
    def start(scn: Scenario) -> Pipeline:
        if scn.dtype == "i16":
            stream = soxr.ResampleStream(scn.in_rate, scn.out_rate, 1, dtype="int16", quality=quality)
            mix = int_downmix(scn.in_channels)
            copies = scn.out_channels
            rs = stream.resample_chunk

            def feed(b: bytes) -> bytes:
                y = rs(mix(b))
                return (np.repeat(y, copies) if copies > 1 else y).tobytes()

            def finish() -> bytes:
                y = rs(np.zeros(0, np.int16), last=True)
                return (np.repeat(y, copies) if copies > 1 else y).tobytes()
        else:
            stream = soxr.ResampleStream(scn.in_rate, scn.out_rate, 1, dtype="float32", quality=quality)
            mix = float_downmix(scn.in_channels, unit=True)
            enc = float_encode(scn)
            rs = stream.resample_chunk

            def feed(b: bytes) -> bytes:
                return enc(rs(mix(b)))

            def finish() -> bytes:
                return enc(rs(np.zeros(0, np.float32), last=True))

        return Pipeline(feed, finish)

    return Contender(f"soxr {quality}", start)


def start_samplerate(scn: Scenario) -> Pipeline:
    r = samplerate.Resampler("sinc_fastest", channels=1)
    ratio = scn.out_rate / scn.in_rate
    mix = float_downmix(scn.in_channels, unit=scn.dtype == "f32")
    enc = float_encode(scn)
    proc = r.process

    def feed(b: bytes) -> bytes:
        return enc(proc(mix(b), ratio))

    return Pipeline(feed)


def start_audioop(scn: Scenario) -> Pipeline:
    # tomono + ratecv + tostereo in int16; "f32" is converted with numpy after ratecv.
    state = None
    in_ch, out_ch = scn.in_channels, scn.out_channels
    in_rate, out_rate = scn.in_rate, scn.out_rate
    if in_ch not in (1, 2) or out_ch not in (1, 2):
        raise ValueError("audioop handles mono and stereo only")
    tomono, ratecv, tostereo = audioop.tomono, audioop.ratecv, audioop.tostereo
    f32 = scn.dtype == "f32"
    unit = np.float32(1.0 / 32768)

    def feed(b: bytes) -> bytes:
        nonlocal state
        if in_ch == 2:
            b = tomono(b, 2, 0.5, 0.5)
        y, state = ratecv(b, 2, 1, in_rate, out_rate, state)
        if f32:
            z = np.frombuffer(y, "<i2").astype(np.float32)
            z *= unit
            return (np.repeat(z, 2) if out_ch == 2 else z).tobytes()
        return tostereo(y, 2, 1, 1) if out_ch == 2 else y

    return Pipeline(feed)


def start_scipy(scn: Scenario) -> Pipeline:
    # Each chunk is resampled as a whole buffer: no state carries over, so every chunk
    # edge is zero-padded. The filter is the one resample_poly designs by default,
    # designed once here instead of on every call.
    g = math.gcd(scn.in_rate, scn.out_rate)
    up, down = scn.out_rate // g, scn.in_rate // g
    m = max(up, down)
    h = scipy_signal.firwin(20 * m + 1, 1.0 / m, window=("kaiser", 5.0)).astype(np.float32)
    mix = float_downmix(scn.in_channels, unit=scn.dtype == "f32")
    enc = float_encode(scn)
    rp = scipy_signal.resample_poly

    def feed(b: bytes) -> bytes:
        return enc(rp(mix(b), up, down, window=h))

    return Pipeline(feed)


def contenders() -> tuple[list[Contender], list[str]]:
    out = [Contender("sonoweave", start_sonoweave)]
    skipped = []
    if soxr is not None:
        out += [soxr_contender(q) for q in SOXR_QUALITIES]
    else:
        skipped.append("python-soxr (not installed)")
    if samplerate is not None:
        # The wrapper sizes each call's output from its input, so end_of_input cannot
        # drain the filter delay (19 to 40 frames in these scenarios).
        out.append(Contender("samplerate sinc_fastest", start_samplerate, undrained=64))
    else:
        skipped.append("python-samplerate (not importable: no wheel for this Python?)")
    if audioop is not None:
        out.append(Contender("audioop", start_audioop, note="linear interpolation, no low-pass"))
    else:
        skipped.append("audioop (3.13+: pip install audioop-lts)")
    if scipy_signal is not None:
        out.append(Contender("scipy resample_poly", start_scipy, streaming=False,
                             note="not streaming: each chunk resampled alone"))
    else:
        skipped.append("scipy (not installed)")
    return out, skipped


# --------------------------------------------------------------------------- checks


@dataclass
class Check:
    frames: int
    expected: float
    snr_db: float
    channels_equal: bool
    ok: bool


def decode(out: bytes, scn: Scenario) -> np.ndarray:
    if scn.dtype == "i16":
        y = np.frombuffer(out, "<i2").astype(np.float64) / 32768
    else:
        y = np.frombuffer(out, "<f4").astype(np.float64)
    return y.reshape(-1, scn.out_channels)


def sine_snr_db(y: np.ndarray, rate: int) -> float:
    """Power of the best-fitting SINE_HZ sinusoid over the residual, in dB."""
    t = np.arange(len(y)) / rate
    a = np.stack([np.sin(2 * np.pi * SINE_HZ * t), np.cos(2 * np.pi * SINE_HZ * t), np.ones_like(t)], 1)
    coef, *_ = np.linalg.lstsq(a, y, rcond=None)
    fit = a @ coef
    resid = y - fit
    return 10 * math.log10(max(np.mean(fit**2), 1e-30) / max(np.mean(resid**2), 1e-30))


def check(c: Contender, scn: Scenario, chunk_ms: int, seconds: float) -> Check:
    """Output length and shape of a sine through the contender's full pipeline."""
    data = sine(scn, seconds)
    p = c.start(scn)
    out = b"".join(p.feed(b) for b in split(data, scn, chunk_ms)) + p.finish()
    frame_bytes = scn.out_bytes_per_sample * scn.out_channels
    if len(out) % frame_bytes:
        return Check(len(out) / frame_bytes, 0, float("nan"), False, False)
    y = decode(out, scn)
    expected = len(data) // (2 * scn.in_channels) * scn.out_rate / scn.in_rate
    equal = bool(np.all(y == y[:, :1]))
    # Skip the first and last 0.1 s: filter delays and flushes live there.
    edge = scn.out_rate // 10
    snr = sine_snr_db(y[edge:-edge, 0], scn.out_rate) if len(y) > 3 * edge else float("nan")
    # Catches a wrong job (rate, channels, scale, garbage), not a poor filter: audioop's
    # linear interpolation and scipy's unpadded chunk edges stay well above 20 dB.
    ok = -4 - c.undrained <= len(y) - expected <= 4 and equal and snr >= 20.0
    return Check(len(y), expected, snr, equal, ok)
