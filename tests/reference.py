"""A slow, independent model of a converter, for bit-exact comparison.

Written with numpy float32 scalars, one rounding per operation, no vector code: the
order of every sum and product is spelled out here. The filter design uses Python's
`math.sin` and `math.cos`, which are the C library's. The module does not: it evaluates
a sine and cosine of its own (src/tables/trig.cpp), the same bits on every compiler,
CPU and C library, within about half an ulp of the true value and now and then one ulp
from glibc's. The design works in double and keeps only float32 taps, so a difference
of an ulp in a double sine or cosine almost never reaches a tap: for the ratios the
tests try, the model's taps are the module's, and the tests compare outputs exactly.
"""

import functools
import math
import struct

import numpy as np

f32 = np.float32
_ZERO = f32(0.0)
_SCALE_IN = f32(2.0**-15)
_SCALE_OUT = f32(32768.0)


def reduce(in_rate, out_rate):
    """(up, down) for two different non-zero rates."""
    g = math.gcd(in_rate, out_rate)
    return out_rate // g, in_rate // g


def latency(up, down):
    """Output samples between a click at input frame 0 and its peak in the output."""
    f = max(up, down)
    lag = 16 * f - down + 1
    return (2 * lag + down) // (2 * down)


@functools.lru_cache(maxsize=None)
def design(up, down):
    """The phase vectors for (up, down): a tuple of lists of float32 taps."""
    p_count = up or 1
    f = max(p_count, down)
    n_taps = 32 * f + 1
    g = 2.0 * (0.5 / f)
    h = []
    for n in range(n_taps):
        x = float(n - 16 * f) * g
        if abs(x) < 1e-12:
            s = 1.0
        else:
            y = x * 3.141592653589793
            s = math.sin(y) / y
        theta = (float(n) * 6.283185307179586) / float(32 * f)
        w = ((math.cos(theta) * -0.48829 + 0.35875) + math.cos(theta + theta) * 0.14128) + (
            math.cos(theta * 3.0) * -0.01168
        )
        h.append(w * (s * g))
    phases = []
    for p in range(p_count):
        taps = [f32(h[n]) for n in range(p, n_taps, p_count)]
        total = 0.0
        for t in taps:
            total = total + float(t)
        if abs(total) > 1e-12:
            taps = [f32(float(t) / total) for t in taps]
        phases.append(taps)
    return tuple(phases)


class Fir:
    """Polyphase resampler: history of the last N inputs, integer stepping."""

    def __init__(self, up, down):
        self.up, self.down = up, down
        self.phases = design(up, down)
        self.taps = len(self.phases[0])
        self.history = [_ZERO] * self.taps
        self.acc = 0

    def process(self, samples):
        out = []
        for x in samples:
            self.history.append(x)
            if len(self.history) > 4 * self.taps:
                del self.history[: -self.taps]
            newest = len(self.history) - 1
            self.acc += self.up
            while self.acc >= self.down:
                self.acc -= self.down
                c = self.phases[self.up - 1 - self.acc]
                y = _ZERO
                for k, ck in enumerate(c):
                    y = y + ck * self.history[newest - k]
                out.append(y)
        return out


def mix(frame):
    """Mean of one frame's int16 samples, scaled by 2**-15, in float32."""
    total = _ZERO
    for v in frame:
        total = total + f32(v)
    return (total / f32(len(frame))) * _SCALE_IN


def encode_i16(s):
    v = float(s * _SCALE_OUT)
    r = math.copysign(math.floor(abs(v) + 0.5), v)  # halves away from zero
    return int(min(max(r, -32768.0), 32767.0))


class Converter:
    """Same constructor and `process` as sonoweave.Converter, whole streams at a time."""

    def __init__(self, in_rate, in_channels, out_rate, out_channels, out_dtype="i16"):
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.out_dtype = out_dtype
        self.fir = Fir(*reduce(in_rate, out_rate)) if in_rate != out_rate else None
        self.pending = b""

    def process(self, data):
        data = self.pending + bytes(data)
        frame = 2 * self.in_channels
        whole = len(data) - len(data) % frame
        self.pending = data[whole:]
        values = struct.unpack(f"<{whole // 2}h", data[:whole])
        mono = [mix(values[i : i + self.in_channels]) for i in range(0, len(values), self.in_channels)]
        out = self.fir.process(mono) if self.fir else mono
        if self.out_dtype == "i16":
            return b"".join(struct.pack("<h", encode_i16(s)) * self.out_channels for s in out)
        return b"".join(np.array([s], "<f4").tobytes() * self.out_channels for s in out)
