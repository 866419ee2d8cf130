#!/usr/bin/env python3
"""sonoweave against general-purpose resamplers, side by side, in one process.

Every contender does the same job: interleaved int16 PCM bytes in, downmix to
mono, resample, encode ("i16" or "f32"), bytes out, over a stream cut into
chunks with state carried from chunk to chunk. Rounds alternate between
contenders, with the order rotated each round, so drift in the machine's load
falls on all of them alike. The figures are medians over rounds.

    python benchmarks/bench.py                # full run (~5 min on 2 cores), prints only
    python benchmarks/bench.py --write-docs   # the same, and rewrites docs/benchmarks.{md,png}
    python benchmarks/bench.py --quick        # smoke run (~1 min), prints only

See benchmarks/README.md for what is measured and how.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import os
import platform
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

import sonoweave

from pipelines import (CHUNKS_MS, SCENARIOS, Contender, Scenario, check, chirp_plus_noise, contenders,
                       samplerate, soxr, soxr_contender, split, start_samplerate, start_sonoweave)
from machine import DOCS, Span, command, cpu_flags, cpu_model, machine
from report import Matrix, print_results, report, versions, write_chart


# --------------------------------------------------------------------------- timing


def timed_job(feed: Callable[[bytes], bytes], chunks: list[bytes]) -> tuple[int, int]:
    """(wall, thread CPU) ns for one pass of the chunks through `feed`."""
    gc.disable()
    t0 = time.perf_counter_ns()
    c0 = time.thread_time_ns()
    for b in chunks:
        feed(b)
    c1 = time.thread_time_ns()
    t1 = time.perf_counter_ns()
    gc.enable()
    return t1 - t0, c1 - c0


def rotated(items: list, r: int) -> list:
    k = r % len(items)
    return items[k:] + items[:k]


def run_matrix(cs: list[Contender], seconds: float, budget_s: float, min_rounds: int,
               max_rounds: int, log) -> Matrix:
    cells = []
    for scn in SCENARIOS:
        data = chirp_plus_noise(scn, seconds)
        for chunk_ms in CHUNKS_MS:
            chunks = split(data, scn, chunk_ms)
            # One long-lived stream per contender and cell: each round feeds the signal
            # again into the same stream, so the figures are steady-state streaming.
            pipes = {c.name: c.start(scn).feed for c in cs}
            cells.append((scn, chunk_ms, chunks, pipes))

    m = Matrix(seconds)
    names = [c.name for c in cs]
    t_warm = time.perf_counter()
    for scn, chunk_ms, chunks, pipes in cells:  # warm-up round, not kept
        for name in names:
            timed_job(pipes[name], chunks)
    per_round = time.perf_counter() - t_warm
    rounds = max(min_rounds, min(max_rounds, int(budget_s / max(per_round, 1e-9))))
    log(f"  one round takes {per_round:.2f} s: {rounds} rounds")
    m.rounds = rounds
    for r in range(rounds):
        for scn, chunk_ms, chunks, pipes in cells:
            for name in rotated(names, r):
                wall, cpu = timed_job(pipes[name], chunks)
                m.samples.setdefault((scn.key, chunk_ms, name), []).append(wall)
                m.cpu.setdefault((scn.key, chunk_ms, name), []).append(cpu)
        if (r + 1) % max(1, rounds // 5) == 0:
            log(f"  round {r + 1}/{rounds}")
    return m


def run_threads(scn: Scenario, chunks: list[bytes], threads: int, reps: int) -> int:
    """Wall time for `threads` threads, each pushing the signal `reps` times through its own converter."""
    convs = [sonoweave.Converter(scn.in_rate, scn.in_channels, scn.out_rate, scn.out_channels, scn.dtype)
             for _ in range(threads)]
    gate = threading.Barrier(threads + 1)

    def work(conv, mine: list[bytes]) -> None:
        feed = conv.process
        gate.wait()
        for _ in range(reps):
            for b in mine:
                feed(b)

    # Each thread its own copy of the chunks, as independent streams have, not the same
    # objects, whose reference counts both CPUs would write. (bytes(b) of a bytes object is
    # that object: memoryview makes the copy.)
    feeds = [chunks] + [[bytes(memoryview(b)) for b in chunks] for _ in range(threads - 1)]
    ts = [threading.Thread(target=work, args=(c, f)) for c, f in zip(convs, feeds)]
    for t in ts:
        t.start()
    gc.disable()
    gate.wait()
    t0 = time.perf_counter_ns()
    for t in ts:
        t.join()
    t1 = time.perf_counter_ns()
    gc.enable()
    return t1 - t0


def thread_scaling(seconds: float, rounds: int, target_s: float, log) -> list[tuple[Scenario, int, float, float, float]]:
    """(scenario, chunk ms, one-thread ms, two-thread ms, throughput ratio) rows."""
    rows = []
    for scn in SCENARIOS:
        data = chirp_plus_noise(scn, seconds)
        for chunk_ms in (10, 20, 100, 1000):
            chunks = split(data, scn, chunk_ms)
            once = run_threads(scn, chunks, 1, 1)
            reps = max(1, int(target_s * 1e9 / max(once, 1)))
            run_threads(scn, chunks, 2, reps)  # warm-up
            one, two = [], []
            for r in range(rounds):
                for n in rotated([1, 2], r):
                    (one if n == 1 else two).append(run_threads(scn, chunks, n, reps))
            t1, t2 = statistics.median(one), statistics.median(two)
            rows.append((scn, chunk_ms, t1 / 1e6, t2 / 1e6, 2 * t1 / t2))
            log(f"  {scn.key} {chunk_ms} ms: x{2 * t1 / t2:.2f}")
    return rows


def construction(batch: int, rounds: int) -> tuple[list[str], dict]:
    """Median µs per construction (and drop) of one stream, by (contender, scenario key)."""
    makers = {"sonoweave": lambda s: sonoweave.Converter(s.in_rate, s.in_channels, s.out_rate,
                                                         s.out_channels, s.dtype)}
    if soxr is not None:
        for q in ("QQ", "HQ", "VHQ"):
            makers[f"soxr {q}"] = (lambda q: lambda s: soxr.ResampleStream(
                s.in_rate, s.out_rate, 1, dtype="int16" if s.dtype == "i16" else "float32", quality=q))(q)
    if samplerate is not None:
        makers["samplerate sinc_fastest"] = lambda s: samplerate.Resampler("sinc_fastest", channels=1)
    sonoweave.prewarm([(s.in_rate, s.out_rate) for s in SCENARIOS])
    names = list(makers)
    res: dict = {}
    for scn in SCENARIOS:
        for name in names:
            makers[name](scn)  # table already built; warm the code path
        for r in range(rounds):
            for name in rotated(names, r):
                make = makers[name]
                gc.disable()
                t0 = time.perf_counter_ns()
                for _ in range(batch):
                    make(scn)
                t1 = time.perf_counter_ns()
                gc.enable()
                res.setdefault((name, scn.key), []).append((t1 - t0) / batch / 1000)
    return names, {k: statistics.median(v) for k, v in res.items()}


# --------------------------------------------------------------------------- memory


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


MEMORY_PROBES = ("sonoweave (new)", "sonoweave (after a 20 ms chunk)", "soxr HQ (after a 20 ms chunk)",
                 "soxr QQ (after a 20 ms chunk)", "samplerate sinc_fastest (after a 20 ms chunk)")


def memory_probe(probe: str, scn_key: str, count: int) -> float:
    """Growth of RSS per live stream, over `count` streams. Runs in a child process."""
    scn = next(s for s in SCENARIOS if s.key == scn_key)
    chunk = split(chirp_plus_noise(scn, 0.1), scn, 20)[0]
    if probe.startswith("sonoweave"):
        sonoweave.prewarm([(scn.in_rate, scn.out_rate)])
        c = Contender("sonoweave", start_sonoweave)
    elif probe.startswith("soxr"):
        c = soxr_contender(probe.split()[1])
    else:
        c = Contender("samplerate", start_samplerate)
    fed = "after" in probe
    keep = []

    def add(n: int) -> None:
        for _ in range(n):
            p = c.start(scn)
            if fed:
                p.feed(chunk)
            keep.append(p)

    # The first batch fills whatever the heap already had free; the second is the slope.
    add(count)
    gc.collect()
    before = rss_bytes()
    add(count)
    gc.collect()
    return (rss_bytes() - before) / count


def memory(count: int, log) -> dict:
    res = {}
    for scn in (SCENARIOS[0], SCENARIOS[2]):
        for probe in MEMORY_PROBES:
            if probe.startswith("soxr") and soxr is None or probe.startswith("samplerate") and samplerate is None:
                continue
            out = subprocess.run([sys.executable, __file__, "--memory-probe", probe, scn.key, str(count)],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                log(f"  memory probe {probe!r} failed: {out.stderr.strip().splitlines()[-1:]}")
                continue
            res[(probe, scn.key)] = float(out.stdout.strip())
    return res


# --------------------------------------------------------------------------- speed-ups


def speedups(m: Matrix, names: list[str]) -> list[str]:
    """sonoweave's speed-up over the fastest soxr pipeline and audioop (short chunks), soxr HQ and QQ (1 s)."""
    lines = []
    soxr_names = [n for n in names if n.startswith("soxr ")]
    for scn in SCENARIOS:
        for chunk_ms in CHUNKS_MS:
            sw = m.median(scn, chunk_ms, "sonoweave")
            where = f"{chunk_ms} ms chunks, {scn.title}" if chunk_ms < 1000 else f"1 s chunks, {scn.title}"
            if chunk_ms < 1000:
                if soxr_names:
                    best = min(soxr_names, key=lambda n: m.median(scn, chunk_ms, n))
                    lines.append(f"{where}: {m.median(scn, chunk_ms, best) / sw:.2f}x the fastest soxr pipeline ({best})")
                if "audioop" in names:
                    lines.append(f"{where}: {m.median(scn, chunk_ms, 'audioop') / sw:.2f}x audioop")
            elif soxr_names:
                lines.append(f"{where}: {m.median(scn, chunk_ms, 'soxr HQ') / sw:.2f}x soxr HQ (its default)")
                lines.append(f"{where}: {m.median(scn, chunk_ms, 'soxr QQ') / sw:.2f}x soxr QQ (its fastest quality)")
    return lines



# --------------------------------------------------------------------------- main


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fast smoke run")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--write-docs", action="store_true",
                       help="write benchmarks.md and benchmarks.png to docs/ of the repository")
    where.add_argument("--out", type=Path, help="directory for benchmarks.md and benchmarks.png")
    ap.add_argument("--memory-probe", nargs=3, metavar=("PROBE", "SCENARIO", "COUNT"), help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.memory_probe:
        probe, scn_key, count = args.memory_probe
        print(memory_probe(probe, scn_key, int(count)))
        return 0

    quick = args.quick
    # Nothing is written unless asked: the committed figures change only on purpose.
    out_dir = DOCS if args.write_docs else args.out
    seconds = 1.0 if quick else 4.0

    def log(s: str) -> None:
        print(s, flush=True)

    span = Span()

    cs, skipped = contenders()
    names = [c.name for c in cs]
    so = Path(sonoweave.__file__)
    so_mtime = so.stat().st_mtime
    log(f"sonoweave {getattr(sonoweave, '__version__', '?')} from {so}")
    log(f"CPU: {cpu_model()} ({os.cpu_count()} cores; {cpu_flags()}); load average {span.load0:.2f}")
    for s in skipped:
        log(f"skipped: {s}")

    log("checking every pipeline with a sine ...")
    checks = {}
    bad = []
    for c in cs:
        for scn in SCENARIOS:
            for ch in CHUNKS_MS:
                k = check(c, scn, ch, 2.0 if quick else 3.0)
                checks[(c.name, scn.key, ch)] = k
                if not k.ok:
                    bad.append(f"{c.name} {scn.key} {ch} ms: {k.frames} frames for {k.expected:.1f}, "
                               f"SNR {k.snr_db:.1f} dB, channels equal {k.channels_equal}")
    for b in bad:
        log(f"  CHECK FAILED {b}")
    if not bad:
        log("  all pipelines produce the right length and a clean sine")

    log("timing conversions ...")
    m = run_matrix(cs, seconds, budget_s=15 if quick else 240, min_rounds=3 if quick else 15,
                   max_rounds=5 if quick else 101, log=log)
    log("timing two threads against one ...")
    thread_rows = thread_scaling(seconds, rounds=3 if quick else 9, target_s=0.05 if quick else 0.4, log=log)
    log("timing construction ...")
    cons = construction(batch=100 if quick else 400, rounds=3 if quick else 11)
    log("measuring memory per stream ...")
    mem = memory(1000 if quick else 10000, log)

    wall, load = span.seconds(), span.load()

    slow, slow_cell = m.preemption()
    cpu_lines = speedups(m.by_cpu(), names) if slow > 1.1 else []
    v = versions()
    info = {
        "command": f"`{command()}`",
        "date": span.date(),
        "machine": machine(),
        "load": f"{load}; median wall time over CPU time, "
                f"worst cell: {slow:.2f} ({slow_cell[2]}, {slow_cell[0]}, {slow_cell[1]} ms chunks)",
        "python": f"{v.pop('python')} ({platform.python_implementation()})",
        "sonoweave": f"{sonoweave.__version__} from `{so}` (built {_dt.datetime.fromtimestamp(so_mtime):%Y-%m-%d %H:%M})"
                     + (" — **reinstalled during the run: the memory probes used the new build**"
                        if so.stat().st_mtime != so_mtime else ""),
        "peers": ", ".join(f"{k} {x}" for k, x in v.items()),
        "mode": ("quick" if quick else "full") + f", {wall:.0f} s",
    }

    print_results(m, cs, thread_rows, cons, mem)
    print()
    if cpu_lines:
        print(f"The machine was busy: a job's median wall time was up to {slow:.2f}x its CPU time, which "
              "penalises longer jobs. sonoweave's speed-ups by thread CPU time:")
        for text in cpu_lines:
            print(f"  {text}")
        print()
    for k, x in info.items():
        print(f"{k}: {x}")

    if out_dir is not None:
        out_dir.mkdir(parents=True, exist_ok=True)
        md = report(info, m, cs, skipped, checks, cpu_lines, slow, thread_rows, cons, mem)
        (out_dir / "benchmarks.md").write_text(md)
        header = f"{info['date']} · {cpu_model()}, {os.cpu_count()} cores · Python {platform.python_version()}"
        write_chart(out_dir / "benchmarks.png", m, cs, header)
        print(f"wrote {out_dir / 'benchmarks.md'} and {out_dir / 'benchmarks.png'}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
