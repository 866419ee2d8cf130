"""numpy arrays in and out, without a copy on either side.

process() reads any C-contiguous buffer of one-byte items in place: an int16 array
goes in as a uint8 view of the same memory. The bytes it returns become an array
through np.frombuffer, again without a copy. Here a 1 kHz tone, 44.1 kHz stereo,
goes to 48 kHz f32 and is checked against a fitted sine.

    python examples/numpy_interop.py
"""

import numpy as np

import sonoweave

IN_RATE, OUT_RATE, TONE = 44100, 48000, 1000.0

t = np.arange(IN_RATE) / IN_RATE  # one second
tone = 0.5 * np.sin(2 * np.pi * TONE * t)
pcm = np.round(np.stack([tone, tone], axis=1) * 32767).astype("<i2")  # (frames, channels)

conv = sonoweave.Converter(IN_RATE, 2, OUT_RATE, 2, "f32")
try:
    conv.process(pcm)  # items two bytes wide: refused at run time, as no type can tell
except BufferError as e:
    print(f"int16 array refused: {e}")
out = conv.process(pcm.view(np.uint8))  # the same memory, seen as bytes
y = np.frombuffer(out, dtype="<f4").reshape(-1, 2)  # (frames, channels), read-only
print(f"{pcm.shape} int16 at {IN_RATE} Hz -> {y.shape} float32 at {OUT_RATE} Hz")
assert np.array_equal(y[:, 0], y[:, 1])  # every output channel carries the mono mix

# Past the filter's start-up, the output is a clean sine: fit one, measure what is left.
settled = y[4 * conv.latency_samples :, 0].astype(np.float64)
n = np.arange(len(settled)) / OUT_RATE
basis = np.stack([np.sin(2 * np.pi * TONE * n), np.cos(2 * np.pi * TONE * n)], axis=1)
coef, *_ = np.linalg.lstsq(basis, settled, rcond=None)
residual = settled - basis @ coef
snr = 10 * np.log10(np.sum((basis @ coef) ** 2) / np.sum(residual**2))
print(f"amplitude {np.hypot(*coef):.4f}, noise and distortion {snr:.0f} dB below the tone")
assert snr > 80
