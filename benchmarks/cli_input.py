"""sonoweave-convert on each input sample format: the whole tool, as a user runs it.

    python benchmarks/cli_input.py                 # best of 5 rounds; prints the page
    python benchmarks/cli_input.py --write-docs    # the same, and writes docs/benchmarks-cli-input.md
    python benchmarks/cli_input.py --quick         # a smoke run: shorter inputs, one round
    python benchmarks/cli_input.py --baseline DIR  # another sonoweave_io beside, numpy as it chooses

Times `python -m sonoweave_io IN OUT --rate 16000` on 48 kHz stereo (a sine and noise) in
int16, float32, float64 and 24- and 32-bit integers, with numpy off (SONOWEAVE_CLI_NUMPY=0),
on (=1) and chosen by length (unset): the best of --rounds runs, wall time and the child's
CPU time (user + system; steadier than wall time on a busy machine). Within a round every
setting runs once, in turn. The tool under test is the sonoweave_io package of this
repository's python/; the extension is whatever `import sonoweave` gives.

Before the audio: what starting the interpreter, importing numpy, and the tool on a tenth
of a second of input cost, so that the per-format figures can be read net of them.

"where numpy pays" times float32 and 24-bit input at several lengths with numpy off and on:
below the length where the two meet, the import costs more than it saves. The tool's
thresholds (NUMPY_MIN_FLOAT_SAMPLES, NUMPY_MIN_WIDE_SAMPLES in sonoweave_io/samples.py) are
read from the package and shown beside the measured crossings.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import platform
import resource
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import machine

PAGE = "benchmarks-cli-input.md"
RATE = 48000
OUT_RATE = 16000
PACKAGE = Path(__file__).resolve().parent.parent / "python"
# name: (format tag, bits, what the page calls it)
FORMATS = {
    "i16": (1, 16, "16-bit integer"),
    "f32": (3, 32, "32-bit float"),
    "f64": (3, 64, "64-bit float"),
    "s24": (1, 24, "24-bit integer"),
    "s32": (1, 32, "32-bit integer"),
}
SETTINGS = {"numpy off": "0", "numpy on": "1", "by length": None}
PAYS_FORMATS = ("f32", "s24", "s32")
PAYS_LENGTHS = (5, 15, 30, 60, 120, 240)
QUICK_LENGTHS = (5, 60)
START_SECONDS = 0.1


def encode(fmt: str, x) -> bytes:
    """Samples in [-1, 1) as the little-endian bytes of `fmt`."""
    import numpy as np

    if fmt == "i16":
        return np.round(x * 32767).astype("<i2").tobytes()
    if fmt == "f32":
        return x.astype("<f4").tobytes()
    if fmt == "f64":
        return x.astype("<f8").tobytes()
    wide = np.round(x * 2**31).astype("<i4")
    return wide.view(np.uint8).reshape(-1, 4)[:, 1:].tobytes() if fmt == "s24" else wide.tobytes()


def write_wav(path: Path, fmt: str, seconds: float) -> None:
    import numpy as np

    tag, bits, _ = FORMATS[fmt]
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    mono = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.1 * np.random.default_rng(1).standard_normal(n)
    data = encode(fmt, np.clip(np.stack([mono, 0.7 * mono], axis=1).ravel(), -1, 0.999))
    block = 2 * bits // 8
    fmt_chunk = struct.pack("<4sIHHIIHH", b"fmt ", 16, tag, 2, RATE, RATE * block, block, bits)
    body = b"WAVE" + fmt_chunk + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def environment(package: Path, numpy: str | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "SONOWEAVE_CLI_NUMPY"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package), env.get("PYTHONPATH")]))
    if numpy is not None:
        env["SONOWEAVE_CLI_NUMPY"] = numpy
    return env


class Timer:
    """Runs commands and keeps the load average seen before each."""

    def __init__(self) -> None:
        self.loads: list[float] = []

    def once(self, cmd: list[str], env: dict[str, str]) -> tuple[float, float]:
        """Wall and CPU seconds (user + system of the child) of one run."""
        self.loads.append(os.getloadavg()[0])
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime

    def best(self, runs: dict[str, tuple[list[str], dict[str, str]]], rounds: int,
             after_first=None) -> dict[str, list[float]]:
        """[wall, CPU] of each named run, the best of `rounds`, every run once per round in
        turn; `after_first(name)` is called after each run's first round."""
        best = {name: [float("inf"), float("inf")] for name in runs}
        for r in range(rounds):
            for name, (cmd, env) in runs.items():
                wall, cpu = self.once(cmd, env)
                best[name] = [min(best[name][0], wall), min(best[name][1], cpu)]
                if r == 0 and after_first:
                    after_first(name)
        return best


def tool(src: Path, out: Path) -> list[str]:
    return [sys.executable, "-m", "sonoweave_io", str(src), str(out), "--rate", str(OUT_RATE)]


def thresholds() -> dict[str, int]:
    """The tool's numpy thresholds, read from the package under test."""
    code = "from sonoweave_io import samples; print(samples.NUMPY_MIN_FLOAT_SAMPLES, samples.NUMPY_MIN_WIDE_SAMPLES)"
    out = subprocess.run([sys.executable, "-c", code], env=environment(PACKAGE, None), check=True,
                         capture_output=True, text=True).stdout.split()
    return {"float": int(out[0]), "wide": int(out[1])}


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def run(args) -> dict:
    import numpy as np
    import sonoweave

    span = machine.Span()
    timer = Timer()
    columns = {label: (PACKAGE, numpy) for label, numpy in SETTINGS.items()}
    if args.baseline:
        columns["baseline"] = (args.baseline, None)
    with tempfile.TemporaryDirectory(prefix="sonoweave-cli-input-") as tmp:
        work = Path(tmp)
        src, out = work / "in.wav", work / "out.wav"

        write_wav(src, "f32", START_SECONDS)
        start = timer.best({
            "interpreter": ([sys.executable, "-c", "pass"], environment(PACKAGE, None)),
            "numpy": ([sys.executable, "-c", "import numpy"], environment(PACKAGE, None)),
            "tool, numpy off": (tool(src, out), environment(PACKAGE, "0")),
            "tool, numpy on": (tool(src, out), environment(PACKAGE, "1")),
        }, args.rounds)
        print("start: " + ", ".join(f"{k} {c:.3f} CPU s" for k, (_, c) in start.items()), file=sys.stderr)

        formats = {}
        for fmt in FORMATS:
            write_wav(src, fmt, args.seconds)
            hashes = {}

            def check(name: str) -> None:
                hashes[name] = digest(out)
                if name != "baseline" and hashes[name] != hashes["numpy off"]:
                    sys.exit(f"{fmt}: the output with {name} differs from the one with numpy off")

            runs = {name: (tool(src, out), environment(pkg, numpy)) for name, (pkg, numpy) in columns.items()}
            formats[fmt] = timer.best(runs, args.rounds, check)
            print(f"{fmt}: " + ", ".join(f"{k} {c:.3f} CPU s" for k, (_, c) in formats[fmt].items()),
                  file=sys.stderr)

        pays = {fmt: [] for fmt in PAYS_FORMATS}
        for fmt in PAYS_FORMATS:
            for seconds in args.lengths:
                write_wav(src, fmt, seconds)
                runs = {name: (tool(src, out), environment(PACKAGE, SETTINGS[name]))
                        for name in ("numpy off", "numpy on")}
                best = timer.best(runs, args.rounds)
                pays[fmt].append([best["numpy off"][1], best["numpy on"][1]])
                print(f"{fmt} {seconds} s: numpy off {pays[fmt][-1][0]:.3f}, on {pays[fmt][-1][1]:.3f} CPU s",
                      file=sys.stderr)

    info = {
        "command": f"`{machine.command()}`",
        "date": span.date(),
        "machine": machine.machine(),
        "load": f"load average before each timed run {min(timer.loads):.1f} to {max(timer.loads):.1f}; "
        + span.load(),
        "python": f"{platform.python_version()} ({platform.python_implementation()}), numpy {np.__version__}",
        "sonoweave": machine.sonoweave_build(sonoweave),
        "sonoweave_io": f"`{machine.shown(PACKAGE / 'sonoweave_io')}`",
    }
    if args.baseline:
        info["baseline"] = f"`{machine.shown(args.baseline / 'sonoweave_io')}`"
    info["mode"] = ("quick" if args.quick else "full") + f", {span.seconds():.0f} s"
    return {"info": info, "params": {"rounds": args.rounds, "seconds": args.seconds, "lengths": list(args.lengths),
                                     "start_seconds": START_SECONDS},
            "thresholds": thresholds(), "start": start, "formats": formats, "pays": pays}


def crossing(samples: list[int], pairs: list[list[float]]) -> str:
    """From what length numpy on costs less CPU than off, interpolated linearly in samples
    between the two lengths either side."""
    gain = [off - on for off, on in pairs]
    if gain[0] >= 0:
        return f"already at the shortest length, {samples[0]:,} samples"
    for i in range(1, len(gain)):
        if gain[i] >= 0:
            at = samples[i - 1] + (samples[i] - samples[i - 1]) * -gain[i - 1] / (gain[i] - gain[i - 1])
            return f"from about {at / 1e6:.1f} million samples ({at / (2 * RATE):.0f} s)"
    return f"at no length up to {samples[-1]:,} samples"


def seconds_label(s: float) -> str:
    return "a minute" if s == 60 else f"{s:g} s"


def page(data: dict) -> str:
    p, thr, start, formats, pays = data["params"], data["thresholds"], data["start"], data["formats"], data["pays"]
    rounds, length = p["rounds"], p["seconds"]
    columns = list(next(iter(formats.values())))
    best = f"the best of {rounds} run{'s' if rounds > 1 else ''}"
    L = ["# The command line on each input format", ""]
    L.append("`sonoweave-convert` converting 48 kHz stereo to 16 kHz mono 16-bit WAV from each input sample format, "
             "the whole tool as a user runs it (`python -m sonoweave_io IN OUT --rate 16000`), with the conversion "
             "of float and wide integer samples in pure Python and through numpy. Produced by `python "
             "benchmarks/cli_input.py --write-docs` (see `benchmarks/README.md`); rerun it to refresh this page, or "
             "`python benchmarks/write_docs.py` for every benchmark page.")
    L.append("")
    L += machine.header(data["info"])
    L.append("")
    L.append(f"Every figure is {best} of a fresh process, the settings of a table taking turns within each round. "
             "**CPU**: user and system time of the process, in seconds: what the conversion costs, steadier than "
             "the **wall** time when other work shares the machine. The input is a 440 Hz sine and noise, the "
             "right channel 0.7 of the left, written by the script beforehand and read from the page cache.")
    L.append("")
    L.append("## Before the audio")
    L.append("")
    L.append(f"What every run pays however short its input: the interpreter starting (`python -c pass`), importing "
             f"numpy (`python -c \"import numpy\"`), and the tool converting {p['start_seconds']:g} s of 32-bit "
             "float input with numpy off and on. The tool's own start is the third row less the first; what numpy "
             "adds to it, the fourth less the third.")
    L.append("")
    L.append("| run | CPU (s) | wall (s) |")
    L.append("|---|---:|---:|")
    labels = {"interpreter": "`python -c pass`", "numpy": "`python -c \"import numpy\"`",
              "tool, numpy off": f"the tool, {p['start_seconds']:g} s of float, numpy off",
              "tool, numpy on": f"the tool, {p['start_seconds']:g} s of float, numpy on"}
    for name, (wall, cpu) in start.items():
        L.append(f"| {labels[name]} | {cpu:.3f} | {wall:.3f} |")
    L.append("")
    samples = int(RATE * length) * 2
    L.append(f"## {seconds_label(length).capitalize()} of 48 kHz stereo")
    L.append("")
    chosen = {fmt: fmt != "i16" and samples >= (thr["float"] if FORMATS[fmt][0] == 3 else thr["wide"])
              for fmt in formats}
    L.append(f"{samples:,} samples of each format through the tool. **numpy off** (`SONOWEAVE_CLI_NUMPY=0`) converts "
             "float and 24/32-bit samples to 16-bit in pure Python; **numpy on** (`=1`) through numpy, which the "
             "run then imports; **by length** (unset) is the default, which takes numpy from "
             f"{thr['float']:,} float or {thr['wide']:,} wide integer samples (`NUMPY_MIN_FLOAT_SAMPLES`, "
             "`NUMPY_MIN_WIDE_SAMPLES` in `python/sonoweave_io/samples.py`); it says which it took. 16-bit input "
             "needs no conversion: its three settings run the same code, and their spread is the machine's. "
             "Every setting writes the same bytes, and the script checks it."
             + (" **baseline**: the other copy of `sonoweave_io` in the header, numpy as it chooses." if "baseline"
                in columns else "")
             + " **audio s per CPU s**: the length of the input over the default's CPU time.")
    L.append("")
    L.append("| input | " + " | ".join(f"{c}, CPU (s)" for c in columns)
             + " | by length, wall (s) | audio s per CPU s |")
    L.append("|---|" + "---:|" * (len(columns) + 2))
    for fmt, cells in formats.items():
        name = FORMATS[fmt][2]
        row = []
        for c in columns:
            cell = f"{cells[c][1]:.3f}"
            if c == "by length" and fmt != "i16":
                cell += " (numpy)" if chosen[fmt] else " (Python)"
            row.append(cell)
        L.append(f"| {name} | " + " | ".join(row) + f" | {cells['by length'][0]:.3f} | "
                 f"{length / cells['by length'][1]:.0f} |")
    L.append("")
    L.append("## Where numpy pays")
    L.append("")
    counts = [int(RATE * s) * 2 for s in p["lengths"]]
    L.append("CPU seconds with numpy off and on, by the input's length: below the length where the two meet, "
             "importing numpy costs more than it saves. The crossing is interpolated linearly between the two "
             "lengths either side.")
    L.append("")
    L.append("| length | samples | " + " | ".join(f"{FORMATS[f][2]}, numpy off | numpy on" for f in pays) + " |")
    L.append("|---|---:|" + "---:|---:|" * len(pays))
    for i, s in enumerate(p["lengths"]):
        L.append(f"| {s:g} s | {counts[i]:,} | "
                 + " | ".join(f"{pays[f][i][0]:.3f} | {pays[f][i][1]:.3f}" for f in pays) + " |")
    L.append("")
    for f in pays:
        kind = "float" if FORMATS[f][0] == 3 else "wide"
        constant = "NUMPY_MIN_FLOAT_SAMPLES" if kind == "float" else "NUMPY_MIN_WIDE_SAMPLES"
        L.append(f"- {FORMATS[f][2]}: numpy pays {crossing(counts, pays[f])}; the tool takes it from "
                 f"{thr[kind]:,} (`{constant}`, {thr[kind] / (2 * RATE):.0f} s).")
    L.append("")
    return "\n".join(L)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--baseline", type=Path, help="a directory holding another sonoweave_io")
    lengths = ", ".join(map(str, QUICK_LENGTHS))
    parser.add_argument("--quick", action="store_true",
                        help=f"smoke run: one round, 10 s per format, numpy off and on at {lengths} s")
    machine.page_args(parser)
    args = parser.parse_args()
    data = machine.load(args)
    if data is None:
        args.seconds, args.lengths = 60, PAYS_LENGTHS
        if args.quick:
            args.rounds, args.seconds, args.lengths = 1, 10, QUICK_LENGTHS
        if args.rounds < 1:
            parser.error("--rounds must be at least 1")
        if args.baseline and not (args.baseline / "sonoweave_io").is_dir():
            parser.error(f"no sonoweave_io in {args.baseline}")
        data = run(args)
        machine.save(args, data)
    machine.write(args, PAGE, page(data))


if __name__ == "__main__":
    main()
