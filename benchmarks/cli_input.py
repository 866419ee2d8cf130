"""sonoweave-convert on each input sample format: the whole tool, as a user runs it.

    python benchmarks/cli_input.py [--rounds 5] [--baseline DIR]

Times `python -m sonoweave_cli IN OUT --rate 16000` on 48 kHz stereo (a sine and noise) in
int16, float32, float64 and 24- and 32-bit integers: the best of --rounds runs, wall time and
the child's CPU time (user + system; steadier than wall time on a busy machine), with numpy
off (SONOWEAVE_CLI_NUMPY=0), on (=1) and chosen by length (unset). --baseline DIR times the
sonoweave_cli package found in DIR as well, numpy as it chooses.

"where numpy pays" times float32 and 24-bit input at several lengths with numpy off and on:
below the length where the two meet, the import costs more than it saves.
"""

from __future__ import annotations

import argparse
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

RATE = 48000
PACKAGE = Path(__file__).resolve().parent.parent / "python"
# name: (format tag, bits, encoder of samples in [-1, 1))
FORMATS = {
    "i16": (1, 16, lambda x: np.round(x * 32767).astype("<i2").tobytes()),
    "f32": (3, 32, lambda x: x.astype("<f4").tobytes()),
    "f64": (3, 64, lambda x: x.astype("<f8").tobytes()),
    "s24": (1, 24, lambda x: np.round(x * 2**31).astype("<i4").view(np.uint8).reshape(-1, 4)[:, 1:].tobytes()),
    "s32": (1, 32, lambda x: np.round(x * 2**31).astype("<i4").tobytes()),
}
SETTINGS = {"numpy off": "0", "numpy on": "1", "by length": None}


def write_wav(path: Path, fmt: str, seconds: float) -> None:
    tag, bits, encode = FORMATS[fmt]
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    mono = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.1 * np.random.default_rng(1).standard_normal(n)
    data = encode(np.clip(np.stack([mono, 0.7 * mono], axis=1).ravel(), -1, 0.999))
    block = 2 * bits // 8
    fmt_chunk = struct.pack("<4sIHHIIHH", b"fmt ", 16, tag, 2, RATE, RATE * block, block, bits)
    body = b"WAVE" + fmt_chunk + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def time_tool(src: Path, out: Path, rounds: int, package: Path, numpy: str | None) -> tuple[float, float]:
    """Best wall and CPU seconds of `rounds` runs."""
    env = {k: v for k, v in os.environ.items() if k != "SONOWEAVE_CLI_NUMPY"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package), env.get("PYTHONPATH")]))
    if numpy is not None:
        env["SONOWEAVE_CLI_NUMPY"] = numpy
    walls, cpus = [], []
    for _ in range(rounds):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        cmd = [sys.executable, "-m", "sonoweave_cli", str(src), str(out), "--rate", "16000"]
        subprocess.run(cmd, env=env, check=True)
        walls.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return min(walls), min(cpus)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", type=Path, help="a directory holding another sonoweave_cli")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}; numpy {np.__version__}; best of {args.rounds}")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        print("\none minute of 48 kHz stereo to 16 kHz mono i16: seconds, wall / CPU")
        columns = ([("baseline", args.baseline, None)] if args.baseline else []) + [
            (label, PACKAGE, numpy) for label, numpy in SETTINGS.items()
        ]
        print("format " + "".join(f"{label:>16}" for label, _, _ in columns))
        for fmt in FORMATS:
            write_wav(work / "in.wav", fmt, 60)
            cells = [time_tool(work / "in.wav", work / "out.wav", args.rounds, pkg, numpy) for _, pkg, numpy in columns]
            print(f"{fmt:6} " + "".join(f"{wall:9.3f} / {cpu:.3f}" for wall, cpu in cells))

        print("\nwhere numpy pays: CPU seconds, numpy off / on")
        lengths = (5, 15, 30, 60, 120, 240)
        print("format " + "".join(f"{s:>13} s" for s in lengths))
        for fmt in ("f32", "s24"):
            row = []
            for seconds in lengths:
                write_wav(work / "in.wav", fmt, seconds)
                off = time_tool(work / "in.wav", work / "out.wav", args.rounds, PACKAGE, "0")[1]
                on = time_tool(work / "in.wav", work / "out.wav", args.rounds, PACKAGE, "1")[1]
                row.append(f"{off:7.3f} / {on:.3f}")
            print(f"{fmt:6} " + "".join(f"{cell:>15}" for cell in row))
        samples = {s: 2 * RATE * s for s in lengths}
        print("samples: " + ", ".join(f"{s} s = {n / 2**20:.1f} Mi" for s, n in samples.items()))


if __name__ == "__main__":
    main()
