#!/usr/bin/env python3
"""The converter and the filter against the compute bound of their loop, on every kernel
target this CPU runs: kernels_bench (kernels.cpp) run --runs times per target, the targets
taking turns, each figure the median over the runs of each run's best of --rounds rounds.

    python benchmarks/kernels.py                # full run (~3 min on 2 cores), prints the page
    python benchmarks/kernels.py --write-docs   # the same, and writes docs/benchmarks-kernels.md
    python benchmarks/kernels.py --quick        # smoke run (a few seconds)

First builds build/bench as benchmarks/README.md says, so that the figures are of the
sources checked out (--bench PATH runs that binary instead). Standard library only.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import statistics
import subprocess
import sys
from pathlib import Path

import machine

PAGE = "benchmarks-kernels.md"
BUILD = machine.REPO / "build" / "bench"
COLUMNS = (("converter_1s", "converter, 1 s calls"), ("converter_20ms", "converter, 20 ms calls"),
           ("filter_1s", "filter alone, 1 s"))


def build() -> Path:
    if not (BUILD / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(machine.REPO), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DSONOWEAVE_MODULE=OFF", "-DSONOWEAVE_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "kernels_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "kernels_bench"


def compiler(bench: Path) -> str:
    """The compiler of the build the binary is in, from its CMake cache, or ''."""
    try:
        for line in (bench.parent / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("CMAKE_CXX_COMPILER:"):
                cxx = line.split("=", 1)[1]
                return subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        pass
    return ""


def run_once(bench: Path, rounds: int, target: str) -> dict:
    """{ratio: {taps, plan, bound, converter_1s, converter_20ms, filter_1s}}, ns per output."""
    r = subprocess.run([str(bench), "--tsv", str(rounds), target], capture_output=True, text=True)
    if r.returncode:
        sys.exit(f"{bench} --tsv {rounds} {target}: {r.stderr.strip()}")
    lines = r.stdout.splitlines()
    names = lines[0].split("\t")
    rows = {}
    for line in lines[1:]:
        row = dict(zip(names, line.split("\t", len(names) - 1)))
        rows[f"{row['in']} → {row['out']}"] = {
            "taps": int(row["taps"]), "plan": row["plan"],
            **{k: float(row[k]) for k in ("bound", "converter_1s", "converter_20ms", "filter_1s")}}
    return rows


def measure(bench: Path, targets: list[str], rounds: int, runs: int) -> dict:
    """{target: {ratio: {taps, plan, bound: [ns per run], KEY: {ns: [per run], x: [per run]}}}}, where
    x is the run's figure over the bound measured in the same run."""
    res: dict = {t: {} for t in targets}
    for r in range(runs):
        for t in targets[r % len(targets):] + targets[:r % len(targets)]:
            for ratio, row in run_once(bench, rounds, t).items():
                cell = res[t].setdefault(ratio, {"taps": row["taps"], "plan": row["plan"], "bound": []})
                cell["bound"].append(row["bound"])
                for k, _ in COLUMNS:
                    fig = cell.setdefault(k, {"ns": [], "x": []})
                    fig["ns"].append(row[k])
                    fig["x"].append(row[k] / row["bound"])
        print(f"  run {r + 1}/{runs}", file=sys.stderr)
    return res


def fmt_cell(fig: dict) -> str:
    x = fig["x"]
    s = f"{statistics.median(fig['ns']):.4f} ({statistics.median(x):.2f}x"
    if len(x) > 1:
        s += f"; {min(x):.2f}–{max(x):.2f}"
    return s + ")"


def page(data: dict) -> str:
    res = data["results"]
    targets = list(res)
    first = res[targets[0]]
    spread = any(len(c["converter_1s"]["x"]) > 1 for t in targets for c in res[t].values())
    L = ["# Kernels against the compute bound", ""]
    L.append("The converter and the filter alone, on every kernel target this CPU runs, against the compute bound of "
             "the same fixed-order loop measured in the same run. Produced by `python benchmarks/kernels.py "
             "--write-docs` (see `benchmarks/README.md`); rerun it to refresh this page, or "
             "`python benchmarks/write_docs.py` for every benchmark page. What each path does, and why a ratio "
             "costs what it does: [benchmarks/README.md, \"Reading the kernel figures\"]"
             "(../benchmarks/README.md#reading-the-kernel-figures).")
    L.append("")
    L += machine.header(data["info"])
    L.append("")
    L.append(f"Each run of `kernels_bench ROUNDS TARGET` times, in each of its {data['rounds']} rounds and for each "
             "of the six ratios in turn, the bound, one converter fed 1 s in one call, another fed the same second "
             "in 20 ms calls, and the filter alone over 1 s of floats, and keeps the best of each. Mono int16 in, "
             f"f32 out. Each cell is the median over {data['runs']} runs of those bests, in ns per output, and in "
             "brackets the median of each run's figure over that run's bound for the same tap count"
             + (" and the lowest and highest run" if spread else "") + ". "
             "**bound**: per output `taps` multiplies and `taps` adds (no FMA), one output per lane of "
             f"{data['bound']}, four vectors in flight, coefficients and input in L1: what the arithmetic alone "
             "costs, the same for every target. **plan**: the filter's path on that target, its block sizes and "
             "the buffer a long call takes. The ratios take turns within a round, so a 1 s call starts with its "
             "input and output out of L1, as it does in use; the 20 ms calls follow the 1 s call of their own "
             "ratio.")
    L.append("")
    L.append("## Times the bound, by target")
    L.append("")
    L.append("Medians, 1 s calls / 20 ms calls.")
    L.append("")
    L.append("| ratio | taps | " + " | ".join(targets) + " |")
    L.append("|---|---:|" + "---:|" * len(targets))
    for ratio, cell in first.items():
        xs = [" / ".join(f"{statistics.median(res[t][ratio][k]['x']):.2f}x"
                         for k in ("converter_1s", "converter_20ms")) for t in targets]
        L.append(f"| {ratio} | {cell['taps']} | " + " | ".join(xs) + " |")
    for t in targets:
        L.append("")
        L.append(f"## {t}")
        L.append("")
        plans = any(c.get("plan") for c in res[t].values())
        L.append("| ratio | taps | bound (ns/output) | " + " | ".join(title for _, title in COLUMNS)
                 + (" | plan |" if plans else " |"))
        L.append("|---|---:|---:|" + "---:|" * len(COLUMNS) + ("---|" if plans else ""))
        for ratio, cell in res[t].items():
            cells = [str(cell["taps"]), f"{statistics.median(cell['bound']):.4f}"]
            cells += [fmt_cell(cell[k]) for k, _ in COLUMNS]
            if plans:
                cells.append(cell.get("plan") or "–")
            L.append(f"| {ratio} | " + " | ".join(cells) + " |")
    L.append("")
    return "\n".join(L)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=60, help="rounds per run; each figure a run's best (default 60)")
    ap.add_argument("--runs", type=int, default=10, help="runs per target; figures their medians (default 10)")
    ap.add_argument("--targets", help="comma-separated kernel targets (default: every one this CPU runs)")
    ap.add_argument("--bench", type=Path, help="the kernels_bench to run, as it is (default: build build/bench)")
    ap.add_argument("--quick", action="store_true", help="smoke run: 10 rounds, 2 runs")
    machine.page_args(ap)
    a = ap.parse_args()

    data = machine.load(a)
    if data is None:
        if a.quick:
            a.rounds, a.runs = 10, 2
        if a.rounds < 1 or a.runs < 1:
            ap.error("--rounds and --runs must be at least 1")
        span = machine.Span()
        bench = a.bench or build()
        available = subprocess.run([str(bench), "--targets"], capture_output=True, text=True,
                                   check=True).stdout.split()
        targets = a.targets.split(",") if a.targets else available
        unknown = [t for t in targets if t not in available]
        if unknown:
            ap.error(f"not a kernel target this CPU runs: {', '.join(unknown)} (it runs {', '.join(available)})")
        res = measure(bench, targets, a.rounds, a.runs)
        built = _dt.datetime.fromtimestamp(bench.stat().st_mtime)
        cxx = compiler(bench)
        info = {
            "command": f"`{machine.command()}`",
            "date": span.date(),
            "machine": machine.machine(),
            "load": span.load(),
            "kernels_bench": f"`{machine.shown(bench)}`, built {built:%Y-%m-%d %H:%M}" + (f" by {cxx}" if cxx else ""),
            "runs": f"{a.runs} per target, each `kernels_bench --tsv {a.rounds} TARGET`, the targets "
                    f"{', '.join(targets)} taking turns",
            "mode": ("quick" if a.quick else "full") + f", {span.seconds():.0f} s",
        }
        data = {"info": info, "rounds": a.rounds, "runs": a.runs,
                "bound": "16 floats (AVX-512)" if "avx512f" in machine.cpu_flags() else "8 floats (AVX2)",
                "results": res}
        machine.save(a, data)
    machine.write(a, PAGE, page(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
