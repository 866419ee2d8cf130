"""The figures of a run of bench.py, and the page and chart it writes."""

from __future__ import annotations

import importlib.metadata
import platform
import statistics
from dataclasses import dataclass, field, replace
from pathlib import Path

from machine import header
from pipelines import CHUNKS_MS, SCENARIOS, SINE_HZ, Contender, Scenario, audioop


@dataclass
class Matrix:
    """Timings of whole jobs (ns), by (scenario key, chunk ms, contender name): wall clock, and
    the timing thread's CPU time. Figures use `clock`; `by_cpu()` gives the same data by CPU time."""
    seconds: float
    rounds: int = 0
    samples: dict = field(default_factory=dict)
    cpu: dict = field(default_factory=dict)
    clock: str = "wall"

    def by_cpu(self) -> Matrix:
        return replace(self, clock="cpu")

    def _series(self, scn: Scenario, chunk_ms: int, name: str) -> list[int]:
        return (self.samples if self.clock == "wall" else self.cpu)[(scn.key, chunk_ms, name)]

    def median(self, scn: Scenario, chunk_ms: int, name: str) -> float:
        return statistics.median(self._series(scn, chunk_ms, name))

    def us_per_audio_s(self, scn: Scenario, chunk_ms: int, name: str) -> float:
        return self.median(scn, chunk_ms, name) / 1000 / self.seconds

    def spread(self, scn: Scenario, chunk_ms: int, name: str) -> float:
        """Interquartile range over the median."""
        v = sorted(self._series(scn, chunk_ms, name))
        if len(v) < 4:
            return float("nan")
        q = statistics.quantiles(v, n=4)
        return (q[2] - q[0]) / statistics.median(v)

    def preemption(self) -> tuple[float, tuple]:
        """The largest median wall time over median CPU time, and its cell. Near 1 on a quiet
        machine; above it, other processes took the CPU mid-job, and longer jobs lose more."""
        return max((statistics.median(w) / max(statistics.median(self.cpu[k]), 1), k)
                   for k, w in self.samples.items())


def versions() -> dict:
    out = {"python": platform.python_version()}
    for dist in ("numpy", "scipy", "soxr", "samplerate", "matplotlib", "audioop-lts"):
        try:
            out[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            pass
    if audioop is not None and "audioop-lts" not in out:
        out["audioop"] = "standard library"
    return out


# --------------------------------------------------------------------------- report

PIPELINES = """How each contender does the job (numpy does whatever the library does not):

- **sonoweave**: `Converter(...).process(chunk)`, the whole job in one call.
- **soxr QQ … VHQ** (python-soxr `ResampleStream`, one channel): for "i16", an int16 stream fed the integer
  mean of the channels (soxr rounds and clips), measured faster than a float32 stream with numpy rounding; for
  "f32", a float32 stream fed the float mean. Stereo output with `np.repeat`.
- **samplerate sinc_fastest** (python-samplerate `Resampler`, one channel): float32 mean in, numpy rounding out.
- **audioop**: `tomono` + `ratecv` (with its state) + `tostereo`; "f32" converted with numpy. Linear
  interpolation with no low-pass filter, so it aliases: the cheapest job, not the same quality.
- **scipy resample_poly**: each chunk resampled alone, as a whole buffer, with the filter `resample_poly`
  designs by default (designed once, not per call). Not streaming: no state crosses chunk edges, so every edge
  is zero-padded and clicks; shown for scale only."""



def fmt_us(v: float) -> str:
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def print_results(m: Matrix, cs: list[Contender], thread_rows: list, cons: tuple, mem: dict) -> None:
    print()
    for scn in SCENARIOS:
        print(f"{scn.title}: µs per second of audio (sonoweave's speed-up) ±half the interquartile range")
        print(f"  {'contender':<26}" + "".join(f"{(f'{ch} ms' if ch < 1000 else '1 s'):>20}" for ch in CHUNKS_MS))
        for c in cs:
            cells = []
            for ch in CHUNKS_MS:
                us = m.us_per_audio_s(scn, ch, c.name)
                r = m.median(scn, ch, c.name) / m.median(scn, ch, "sonoweave")
                sp = m.spread(scn, ch, c.name)
                cells.append(f"{fmt_us(us)} ({r:.2f}x) ±{100 * sp / 2:.0f}%")
            print(f"  {c.name:<26}" + "".join(f"{x:>20}" for x in cells))
        print()
    print("two threads / one thread throughput:")
    for scn, ch, t1, t2, r in thread_rows:
        print(f"  {scn.title:<36} {ch:>5} ms  x{r:.2f}")
    print("construction, µs:")
    for name in cons[0]:
        print(f"  {name:<26}" + "".join(f"{cons[1][(name, s.key)]:>10.2f}" for s in SCENARIOS))
    print("memory per stream:")
    for (probe, key), b in mem.items():
        print(f"  {probe:<46} {key:<16} {b / 1024:8.1f} KiB")


def write_chart(path: Path, m: Matrix, cs: list[Contender], header: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(14, 9), sharey=True)
    cmap = plt.get_cmap("tab10")
    width = 0.8 / len(cs)
    for ax, scn in zip(axes.flat, SCENARIOS):
        for i, c in enumerate(cs):
            xs = [j + (i - (len(cs) - 1) / 2) * width for j in range(len(CHUNKS_MS))]
            ys = [m.us_per_audio_s(scn, ch, c.name) for ch in CHUNKS_MS]
            ax.bar(xs, ys, width, label=c.name + ("" if c.streaming else " (not streaming)"),
                   color="black" if c.name == "sonoweave" else cmap(i % 10),
                   hatch=None if c.streaming else "//", edgecolor="white" if c.streaming else "grey")
        ax.set_xticks(range(len(CHUNKS_MS)), [f"{ch} ms chunks" if ch < 1000 else "1 s chunks" for ch in CHUNKS_MS])
        ax.set_yscale("log")
        ax.set_title(scn.title)
        ax.grid(axis="y", which="both", alpha=0.3)
    for ax in axes[:, 0]:
        ax.set_ylabel("µs per second of audio (lower is faster)")
    handles, labels = axes[0, 0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=5, frameon=False)
    fig.suptitle(header, fontsize=10)
    fig.tight_layout(rect=(0, 0.07, 1, 0.96))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def report(info: dict, m: Matrix, cs: list[Contender], skipped: list[str], checks: dict,
           cpu_lines: list, slow: float, thread_rows: list, cons: tuple, mem: dict) -> str:
    L = []
    L.append("# Benchmarks")
    L.append("")
    L.append("sonoweave against general-purpose resamplers doing the same job: int16 PCM bytes in, downmix to mono, "
             "resample, encode, bytes out, over a stream cut into chunks with state carried over. "
             "Produced by `python benchmarks/bench.py --write-docs` (see `benchmarks/README.md`); rerun it to refresh "
             "this page, or `python benchmarks/write_docs.py` for every benchmark page. Other benchmark pages: "
             "[the kernels against their compute bound](benchmarks-kernels.md), "
             "[threads and the GIL](benchmarks-threads.md), "
             "[a corpus converted by the command line](benchmarks-batch.md).")
    L.append("")
    L += header(info | ({"skipped": "; ".join(skipped)} if skipped else {}))
    L.append("")
    L.append(f"Each cell is the median time to convert one second of audio, in µs, over {m.rounds} rounds "
             f"(a {m.seconds:g} s chirp plus noise per round, the contenders' order rotated each round); "
             "in brackets, how many times faster sonoweave is (> 1 = sonoweave faster). "
             "Streams live across rounds, so these are steady-state figures; construction is measured separately.")
    L.append("")
    L.append("![bar chart](benchmarks.png)")
    L.append("")
    L.append(PIPELINES)
    for scn in SCENARIOS:
        L.append("")
        L.append(f"### {scn.title}")
        L.append("")
        L.append("| contender | " + " | ".join(f"{ch} ms chunks" if ch < 1000 else "1 s chunks" for ch in CHUNKS_MS) + " |")
        L.append("|---|" + "---:|" * len(CHUNKS_MS))
        for c in cs:
            cells = []
            for ch in CHUNKS_MS:
                v = m.us_per_audio_s(scn, ch, c.name)
                if c.name == "sonoweave":
                    cells.append(f"**{fmt_us(v)}**")
                else:
                    r = m.median(scn, ch, c.name) / m.median(scn, ch, "sonoweave")
                    cells.append(f"{fmt_us(v)} ({r:.2f}x)")
            name = c.name + (f" — {c.note}" if c.note else "")
            L.append(f"| {name} | " + " | ".join(cells) + " |")
    if cpu_lines:
        L.append("")
        L.append(f"The machine was busy during this run: a job's median wall time was up to {slow:.2f}x its CPU "
                 "time, and preemption costs longer jobs more than short ones, so the wall-clock ratios above are "
                 "biased. sonoweave's speed-ups by the timing thread's CPU time:")
        L.append("")
        for text in cpu_lines:
            L.append(f"- {text}")
    L.append("")
    L.append("## Two threads, two converters")
    L.append("")
    L.append("Each thread pushes its own copy of the signal through its own converter the same number of times; "
             "the ratio is two threads' throughput over one thread's (2.0 = perfect scaling).")
    L.append("")
    L.append("| scenario | chunks | one thread (ms) | two threads (ms) | throughput ratio |")
    L.append("|---|---:|---:|---:|---:|")
    for scn, ch, t1, t2, r in thread_rows:
        L.append(f"| {scn.title} | {ch if ch < 1000 else '1 s'}{' ms' if ch < 1000 else ''} | {t1:.1f} | {t2:.1f} | "
                 f"{r:.2f} |")
    names, cons_res = cons
    L.append("")
    L.append("## Construction")
    L.append("")
    L.append("Median µs to construct (and drop) one stream whose ratio is already in sonoweave's registry "
             "(`prewarm` ran first).")
    L.append("")
    L.append("| contender | " + " | ".join(s.title for s in SCENARIOS) + " |")
    L.append("|---|" + "---:|" * len(SCENARIOS))
    for name in names:
        L.append(f"| {name} | " + " | ".join(f"{cons_res[(name, s.key)]:.2f}" for s in SCENARIOS) + " |")
    L.append("")
    L.append("## Memory per stream")
    L.append("")
    L.append("Growth of the resident set over many live streams, divided by their number, each probe in a fresh "
             "child process (tracemalloc cannot see C++ allocations). Includes the Python object.")
    L.append("")
    mem_scns = sorted({k[1] for k in mem}, key=lambda k: [s.key for s in SCENARIOS].index(k))
    scn_by_key = {s.key: s for s in SCENARIOS}
    L.append("| stream | " + " | ".join(scn_by_key[k].title for k in mem_scns) + " |")
    L.append("|---|" + "---:|" * len(mem_scns))
    for probe in dict.fromkeys(k[0] for k in mem):
        L.append(f"| {probe} | " + " | ".join(
            f"{mem[(probe, k)] / 1024:,.1f} KiB" if (probe, k) in mem else "–" for k in mem_scns) + " |")
    L.append("")
    L.append("## Output checks")
    L.append("")
    L.append(f"Before timing, a {SINE_HZ:g} Hz sine goes through each pipeline (flushed where the contender can "
             "flush): the output must have the expected number of frames within 4 (python-samplerate may also "
             "come up short by its filter delay, which its wrapper cannot drain), identical channels, and the sine's "
             "power over everything else (SNR) past the first and last 0.1 s must be at least 20 dB. This catches "
             "a contender doing the wrong job; it is not a quality comparison.")
    L.append("")
    L.append("| contender | " + " | ".join(s.title for s in SCENARIOS) + " |")
    L.append("|---|" + "---:|" * len(SCENARIOS))
    for c in cs:
        cells = []
        for s in SCENARIOS:
            ks = [checks[(c.name, s.key, ch)] for ch in CHUNKS_MS]
            lo, hi = min(k.snr_db for k in ks), max(k.snr_db for k in ks)
            snr = f"{lo:.0f} dB" if round(lo) == round(hi) else f"{lo:.0f}–{hi:.0f} dB"
            dev = sorted({round(k.frames - k.expected) for k in ks})
            cells.append(f"{snr}, {'/'.join(f'{d:+d}' for d in dev)}" + ("" if all(k.ok for k in ks) else " **FAIL**"))
        L.append(f"| {c.name} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("Cells: SNR over the three chunk sizes, and output frames minus the expected count.")
    L.append("")
    return "\n".join(L)
