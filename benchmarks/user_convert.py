"""What a user writes to convert a tree of audio files to 16 kHz mono 16-bit WAV with
soundfile, numpy and python-soxr, two files at a time; batch.py times it beside
sonoweave-convert.

    python benchmarks/user_convert.py IN_DIR OUT_DIR [--jobs 2] [--floor]

--floor only decodes each file and writes it back as 16-bit WAV, at its own rate and
channel count: what reading and writing the files costs, with no mixing or resampling.
"""

import argparse
import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import soundfile as sf
import soxr

RATE = 16000
SUFFIXES = (".wav", ".flac", ".mp3", ".ogg", ".opus")


def convert(job):
    src, dst = job
    x, rate = sf.read(src, dtype="float32")
    if x.ndim > 1:  # the channels' mean, a column at a time: x.mean(axis=1) takes numpy's slow path
        x = sum(x[:, c] for c in range(x.shape[1])) / x.shape[1]
    if rate != RATE:
        x = soxr.resample(x, rate, RATE)  # quality "HQ", python-soxr's default
    sf.write(dst, np.clip(x, -1.0, 1.0), RATE, subtype="PCM_16")


def floor(job):
    src, dst = job
    x, rate = sf.read(src, dtype="int16")
    sf.write(dst, x, rate, subtype="PCM_16")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--floor", action="store_true")
    args = ap.parse_args()
    jobs = []
    for folder, _, names in os.walk(args.input):
        out = os.path.join(args.output, os.path.relpath(folder, args.input))
        os.makedirs(out, exist_ok=True)
        for name in sorted(names):
            if name.lower().endswith(SUFFIXES):
                jobs.append((os.path.join(folder, name), os.path.join(out, os.path.splitext(name)[0] + ".wav")))
    with ProcessPoolExecutor(args.jobs) as pool:
        for _ in pool.map(floor if args.floor else convert, jobs, chunksize=16):
            pass


if __name__ == "__main__":
    main()
