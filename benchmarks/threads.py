"""Two threads on two converters against one thread doing the same work, by chunk size,
with the GIL released as shipped, always, and never; and one thread alone against one
thread beside a second that computes in numpy without the GIL, to separate the cost of
the GIL hand-off from what the machine shares between its two CPUs.

    python benchmarks/threads.py               # ~30 s on 2 cores; prints the page
    python benchmarks/threads.py --repeats 3   # each mode's child three times, in turn
    python benchmarks/threads.py --write-docs  # and writes docs/benchmarks-threads.md
    python benchmarks/threads.py --quick       # smoke run

Scenario: 48 kHz stereo -> 16 kHz mono "i16", chunks of 10, 20, 40, 60, 100, 300 and 1000 ms.
A ratio is one thread's time for 2 n chunks over two threads' time for n chunks each,
the median over interleaved rounds: 2.0 is perfect, below 1.0 two threads lose. Each mode
runs in a child process with SONOWEAVE_RELEASE_WORK set (0: always release; 2**50:
never), as the variable is read at import. With --repeats N the three children run N times
in turn and each figure is the median of its N children, so that a host whose speed drifts
from one minute to the next favours no mode.

Each thread goes through its chunks --passes times per timed run, so that a run is the
steady state of two threads taking turns or overlapping, tens of ms long, rather than
mostly what a run pays once (starting the threads, waking the idle second CPU): one pass
of 40 s in 10 ms chunks is no longer than the interpreter's switch interval.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

import machine

PAGE = "benchmarks-threads.md"
CHUNKS_MS = (10, 20, 40, 60, 100, 300, 1000)
IN_RATE, IN_CH, OUT_RATE, OUT_CH, DTYPE = 48000, 2, 16000, 1, "i16"
TAPS = 97  # of 48000 -> 16000
MODES = (("shipped", None), ("always", "0"), ("never", str(2**50)))


def pcm(seconds):
    import numpy as np

    rng = np.random.default_rng(1)
    return rng.integers(-20000, 20000, IN_RATE * IN_CH * seconds, dtype=np.int16).astype("<i2").tobytes()


def chunks_of(data, ms):
    step = IN_RATE * ms // 1000 * 2 * IN_CH
    view = memoryview(data)
    return [view[i:i + step] for i in range(0, len(data) - step + 1, step)]


def run_threads(sonoweave, pieces_per_thread, cpu=None, passes=1):
    """Wall time for one converter per list, each on its own thread, started together and
    going through its list `passes` times; the process's CPU time in that span is appended
    to `cpu`."""
    barrier = threading.Barrier(len(pieces_per_thread) + 1)

    def work(pieces):
        conv = sonoweave.Converter(IN_RATE, IN_CH, OUT_RATE, OUT_CH, DTYPE)
        barrier.wait()
        for _ in range(passes):
            for p in pieces:
                conv.process(p)

    threads = [threading.Thread(target=work, args=(p,)) for p in pieces_per_thread]
    for t in threads:
        t.start()
    barrier.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.join()
    if cpu is not None:
        cpu.append(time.process_time() - c0)
    return time.perf_counter() - t0


def child(seconds, rounds, spin, passes):
    import sonoweave

    data = pcm(seconds)
    out = {"chunks": {}}
    for ms in CHUNKS_MS:
        pieces = chunks_of(data, ms)
        half = len(pieces) // 2
        ratios, one, cpus, share = [], [], [], []
        for _ in range(rounds):
            t1 = run_threads(sonoweave, [pieces[:2 * half]], passes=passes)
            t2 = run_threads(sonoweave, [pieces[:half], pieces[half:2 * half]], cpus, passes)
            ratios.append(t1 / t2)
            share.append(cpus[-1] / t2)
            one.append(t1 / (2 * half * passes))
        call = statistics.median(one)
        # What two threads add per call beyond perfect sharing: t2 - t1 / 2 over n calls.
        extra = call * (2 / statistics.median(ratios) - 1)
        out["chunks"][ms] = {"ratio": statistics.median(ratios), "call_us": call * 1e6,
                             "extra_us": extra * 1e6, "work": work_of(ms),
                             "cpus": statistics.median(share)}
    if spin:
        out["spin"] = spin_probe(sonoweave, data, rounds)
    print(json.dumps(out))


def work_of(ms):
    frames = IN_RATE * ms // 1000
    outs = frames * OUT_RATE // IN_RATE
    return outs * TAPS + frames * IN_CH + outs * OUT_CH


def spin_probe(sonoweave, data, rounds):
    """One thread converting 1 s chunks, alone and beside a numpy loop that holds no GIL
    (np.sin over 256k floats: about 1 ms per call, 2 MiB, in the other core's L2)."""
    import numpy as np

    pieces = chunks_of(data, 1000)
    x = np.linspace(0.0, 1.0, 1 << 18, dtype=np.float32)
    y = np.empty_like(x)
    stop = threading.Event()

    def spinner():
        while not stop.is_set():
            np.sin(x, out=y)

    alone, beside = [], []
    for _ in range(rounds):
        alone.append(run_threads(sonoweave, [pieces]))
        stop.clear()
        s = threading.Thread(target=spinner)
        s.start()
        time.sleep(0.01)
        beside.append(run_threads(sonoweave, [pieces]))
        stop.set()
        s.join()
    # The spinner's own rate alone and beside a converter thread, calls per second.
    def sin_rate(with_converter):
        n, t0 = 0, time.perf_counter()
        stop.clear()
        conv = None
        if with_converter:
            conv = threading.Thread(target=lambda: [run_threads(sonoweave, [pieces]) for _ in range(3)])
            conv.start()
        while (conv.is_alive() if conv else time.perf_counter() - t0 < 0.3):
            np.sin(x, out=y)
            n += 1
        if conv:
            conv.join()
        return n / (time.perf_counter() - t0)

    return {"alone_ms": statistics.median(alone) * 1e3, "beside_ms": statistics.median(beside) * 1e3,
            "sin_alone": sin_rate(False), "sin_beside": sin_rate(True)}


def ranged(values, fmt, unit=""):
    """The median, and the lowest and highest in brackets when there are several."""
    s = format(statistics.median(values), fmt) + unit
    return s + (f" ({min(values):{fmt}}–{max(values):{fmt}})" if len(values) > 1 else "")


def page(data):
    runs, p = data["runs"], data["params"]
    # Each figure of each mode, as the list of its children's values.
    by = {m: {ms: {f: [c["chunks"][ms][f] for c in children] for f in children[0]["chunks"][ms]}
              for ms in children[0]["chunks"]} for m, children in runs.items()}
    repeats = len(runs["shipped"])
    L = ["# Threads and the GIL", ""]
    L.append("Two threads on two converters against one thread making the same calls, with the GIL released as "
             "shipped, on every call, and never; and one thread beside a numpy thread that holds no GIL. Produced "
             "by `python benchmarks/threads.py --write-docs` (see `benchmarks/README.md`); rerun it to refresh this "
             "page, or `python benchmarks/write_docs.py` for every benchmark page. Why short calls keep the GIL, "
             "and what holds two threads below 2x: [benchmarks/README.md, \"Reading the thread figures\"]"
             "(../benchmarks/README.md#reading-the-thread-figures).")
    L.append("")
    L += machine.header(data["info"])
    L.append("")
    L.append(f"48 kHz stereo → 16 kHz mono i16, {p['seconds']} s of audio cut into chunks. In each timed run "
             f"every thread goes through its chunks {'once' if p['passes'] == 1 else str(p['passes']) + ' times'}; a ratio "
             "is one thread's time for 2 n calls over two threads' time for n calls each (2.0 is perfect, below "
             f"1.0 two threads lose), the median over {p['rounds']} rounds alternating the two. Each mode runs in "
             "a child process of its own: **as shipped** (`SONOWEAVE_RELEASE_WORK` unset), **always released** "
             "(`0`) and **never released** (`2**50`)"
             + (f", the three children {repeats} times in turn; each figure is the median of its {repeats} "
                "children, in brackets the lowest and highest" if repeats > 1 else "") + ". "
             "**work**: the multiply-adds of one call (outputs × taps, plus one per input sample mixed and per "
             "output sample encoded), the count `process` compares with its threshold. **one thread**: µs per "
             "call, as shipped. **+µs/call**: what each call of two threads costs beyond perfect sharing, and "
             "**CPUs**: the CPU time the process got per second of the two-thread runs, both with the GIL always "
             "released.")
    L.append("")
    L.append("| chunk | work (multiply-adds) | one thread, µs/call | 2 threads, as shipped | always released "
             "| never released | +µs/call | CPUs |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for ms in by["shipped"]:
        s, al, nv = by["shipped"][ms], by["always"][ms], by["never"][ms]
        L.append(f"| {ms} ms | {int(s['work'][0]):,} | {statistics.median(s['call_us']):.1f} | "
                 f"{ranged(s['ratio'], '.2f', 'x')} | {ranged(al['ratio'], '.2f', 'x')} | {ranged(nv['ratio'], '.2f', 'x')} | "
                 f"{statistics.median(al['extra_us']):.1f} | {statistics.median(al['cpus']):.2f} |")
    sp = runs["always"][0].get("spin")
    if sp:
        L.append("")
        L.append("## Beside a thread that holds no GIL")
        L.append("")
        L.append(f"One thread converting the {p['seconds']} s in 1 s chunks, alone and beside a thread calling "
                 "`np.sin` over 256k floats in a loop, which holds no GIL (medians over the rounds of the first "
                 "\"always released\" child); and that numpy thread's calls per second alone and beside the "
                 "converter. No lock changes hands here: a slowdown is what the two CPUs share.")
        L.append("")
        L.append("| | alone | beside the other thread | ratio |")
        L.append("|---|---:|---:|---:|")
        L.append(f"| converter, ms per run | {sp['alone_ms']:.1f} | {sp['beside_ms']:.1f} | "
                 f"{sp['beside_ms'] / sp['alone_ms']:.2f}x |")
        L.append(f"| numpy thread, calls/s | {sp['sin_alone']:,.0f} | {sp['sin_beside']:,.0f} | "
                 f"{sp['sin_beside'] / sp['sin_alone']:.2f}x |")
    L.append("")
    return "\n".join(L)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=int, default=40, help="audio per job, seconds (default 40)")
    ap.add_argument("--rounds", type=int, default=15, help="interleaved rounds per figure (default 15)")
    ap.add_argument("--repeats", type=int, default=1,
                    help="children per mode, run in turn; figures are their medians (default 1)")
    ap.add_argument("--passes", type=int, default=10,
                    help="times each thread goes through its chunks per timed run (default 10)")
    ap.add_argument("--quick", action="store_true", help="smoke run: 20 s of audio, 5 rounds, 3 passes")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--spin", action="store_true", help=argparse.SUPPRESS)
    machine.page_args(ap)
    a = ap.parse_args()
    if a.child:
        return child(a.seconds, a.rounds, a.spin, a.passes)

    data = machine.load(a)
    if data is None:
        if a.quick:
            a.seconds, a.rounds, a.passes = 20, 5, 3
        if a.repeats < 1 or a.passes < 1:
            ap.error("--repeats and --passes must be at least 1")
        import sonoweave

        span = machine.Span()
        runs = {name: [] for name, _ in MODES}
        for rep in range(a.repeats):
            for name, value in MODES:
                env = dict(os.environ)
                env.pop("SONOWEAVE_RELEASE_WORK", None)
                if value is not None:
                    env["SONOWEAVE_RELEASE_WORK"] = value
                cmd = [sys.executable, __file__, "--child", "--seconds", str(a.seconds), "--rounds",
                       str(a.rounds), "--passes", str(a.passes)]
                if name == "always" and rep == 0:
                    cmd.append("--spin")
                r = subprocess.run(cmd, env=env, capture_output=True, text=True)
                if r.returncode:
                    sys.exit(r.stderr)
                runs[name].append(json.loads(r.stdout))
                print(f"  {name} {rep + 1}/{a.repeats}", file=sys.stderr)
        info = {
            "command": f"`{machine.command()}`",
            "date": span.date(),
            "machine": machine.machine(),
            "topology": machine.topology(),
            "load": span.load(),
            "python": f"{platform.python_version()} ({platform.python_implementation()})",
            "sonoweave": machine.sonoweave_build(sonoweave),
            "mode": ("quick" if a.quick else "full") + f", {span.seconds():.0f} s",
        }
        data = {"info": info, "params": {"seconds": a.seconds, "rounds": a.rounds, "passes": a.passes},
                "runs": runs}
        machine.save(a, data)
    machine.write(a, PAGE, page(data))


if __name__ == "__main__":
    main()
