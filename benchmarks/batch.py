"""A corpus converted to 16 kHz mono: sonoweave-convert on the tree against one sox and
one ffmpeg process per file, the common practice, each with two running at a time.

    python benchmarks/batch.py                 # 1,000 clips, 3 interleaved rounds; prints the page
    python benchmarks/batch.py --write-docs    # the same, and writes docs/benchmarks-batch.md
    python benchmarks/batch.py --quick         # a smoke run: 100 clips, one round

Needs the formats extra (soundfile, to write the FLAC half of the tree) and `sox` and
`ffmpeg` on PATH (Debian: apt-get install sox ffmpeg); a missing tool is left out and said.

The tree: --files clips of 2 to 10 s, rates drawn from 8, 11.025, 16, 22.05, 32, 44.1 and
48 kHz, mono or stereo, half 16-bit WAV and half FLAC, in 20 folders; a tone sweep with
noise, made from a fixed seed. Every contender writes 16 kHz mono 16-bit WAV of every
file into a fresh folder:
- sonoweave: `sonoweave-convert IN OUT --rate 16000 --jobs J`;
- sox: `xargs -0 -P J -n 8 sox` over "IN -r 16000 -c 1 -b 16 OUT" per file;
- ffmpeg: `xargs -0 -P J -n 7 ffmpeg -nostdin -loglevel error -y` over
  "-i IN -ar 16000 -ac 1 OUT" per file.
The output folders of sox and ffmpeg are made beforehand, outside the timing. A round
times each contender once, in an order that turns from round to round; each figure is
the median over rounds. The input is read once before the first round, so every
contender finds it in the page cache. The load average is taken before each timed run:
the machine may be shared, and then the CPU time of each contender's processes (user
and system, from getrusage) is the steadier measure beside the wall time.
"""

from __future__ import annotations

import argparse
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

import machine

PAGE = "benchmarks-batch.md"
RATES = (8000, 11025, 16000, 22050, 32000, 44100, 48000)
OUT_RATE = 16000


def make_tree(root: str, files: int) -> float:
    """Writes the corpus under `root`; its length in seconds."""
    import numpy as np
    import soundfile

    rng = np.random.default_rng(7)
    total = 0.0
    for i in range(files):
        rate = int(rng.choice(RATES))
        channels = int(rng.integers(1, 3))
        seconds = float(rng.uniform(2, 10))
        frames = int(seconds * rate)
        t = np.arange(frames) / rate
        sweep = np.sin(2 * np.pi * (100 + 0.45 * rate * t / seconds / 2) * t)
        signal = 0.5 * sweep + 0.02 * rng.standard_normal(frames)
        pcm = np.round(np.clip(signal, -1, 1) * 20000).astype("<i2")
        data = np.repeat(pcm[:, None], channels, axis=1)
        folder = os.path.join(root, f"speaker{i % 20:02d}")
        os.makedirs(folder, exist_ok=True)
        if i % 2:
            soundfile.write(os.path.join(folder, f"utt{i:05d}.flac"), data, rate, subtype="PCM_16")
        else:
            with wave.open(os.path.join(folder, f"utt{i:05d}.wav"), "wb") as w:
                w.setnchannels(channels)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes(data.tobytes())
        total += frames / rate
    return total


def inputs(root: str) -> list[str]:
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names
    )


def per_file_list(root: str, out: str, files: list[str], tool: str) -> bytes:
    """xargs -0 arguments: eight a file for sox, seven for ffmpeg, IN and OUT among them."""
    args: list[str] = []
    for rel in files:
        src = os.path.join(root, rel)
        dst = os.path.join(out, os.path.splitext(rel)[0] + ".wav")
        if tool == "sox":
            args += [src, "-r", str(OUT_RATE), "-c", "1", "-b", "16", dst]
        else:
            args += ["-i", src, "-ar", str(OUT_RATE), "-ac", "1", dst]
    return b"".join(os.fsencode(a) + b"\0" for a in args)


def command(tool: str, root: str, out: str, jobs: int, files: list[str]) -> tuple[list[str], bytes | None]:
    if tool == "sonoweave":
        return [sys.executable, "-m", "sonoweave_cli", root, out, "--rate", str(OUT_RATE), "--jobs", str(jobs)], None
    for rel in files:
        os.makedirs(os.path.join(out, os.path.dirname(rel)), exist_ok=True)
    fixed = ["sox"] if tool == "sox" else ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    per_file = "8" if tool == "sox" else "7"
    return ["xargs", "-0", "-P", str(jobs), "-n", per_file, *fixed], per_file_list(root, out, files, tool)


def check(out: str, files: list[str], root: str) -> None:
    """Every output is 16 kHz mono 16-bit, within 20 ms of its input's length."""
    for rel in files:
        base = os.path.splitext(rel)[0]
        with wave.open(os.path.join(out, base + ".wav")) as w:
            got = (w.getframerate(), w.getnchannels(), w.getsampwidth())
            frames = w.getnframes()
        assert got == (OUT_RATE, 1, 2), (out, rel, got)
        src = os.path.join(root, rel)
        import soundfile

        info = soundfile.info(src)
        want = info.frames * OUT_RATE / info.samplerate
        assert abs(frames - want) <= 0.02 * OUT_RATE, (out, rel, frames, want)


def tool_version(tool: str) -> str:
    """"SoX v14.4.2", "FFmpeg 5.1.9-0+deb12u1": the first line the tool prints about itself."""
    if tool == "sox":
        out = subprocess.run(["sox", "--version"], capture_output=True, text=True).stdout
        return "SoX " + out.split()[-1] if out.split() else "SoX"
    out = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.split()
    return "FFmpeg " + out[2] if len(out) > 2 else "FFmpeg"


def label(tool: str, jobs: int) -> str:
    return {"sonoweave": f"sonoweave-convert --jobs {jobs}", "sox": f"sox per file, xargs -P {jobs}",
            "ffmpeg": f"ffmpeg per file, xargs -P {jobs}"}[tool]


def page(data: dict) -> str:
    p, times, cpu = data["params"], data["times"], data["cpu"]
    tools, jobs, hours = list(times), p["jobs"], data["seconds"] / 3600
    L = ["# Converting a corpus: speed", ""]
    L.append("`sonoweave-convert` on a tree of clips against one `sox` and one `ffmpeg` process per file, the usual "
             "way, each running two at a time. Produced by `python benchmarks/batch.py --write-docs` (see "
             "`benchmarks/README.md`); rerun it to refresh this page, or `python benchmarks/write_docs.py` for "
             "every benchmark page. How a tree is converted, and why a process per file costs what it does: "
             "[docs/batch.md](batch.md).")
    L.append("")
    L += machine.header(data["info"])
    L.append("")
    L.append(f"The tree: {data['files']:,} clips of 2 to 10 s, {hours:.2f} h of audio, at 8, 11.025, 16, 22.05, "
             "32, 44.1 and 48 kHz, mono and stereo, half 16-bit WAV and half FLAC, in 20 folders, made from a fixed "
             f"seed; every contender converts it to 16 kHz mono 16-bit WAV, {jobs} at a time. A round times each "
             "contender once, in an order that turns from round to round, the input already in the page cache; "
             f"each figure is the median over {p['rounds']} round{'s' if p['rounds'] > 1 else ''}. **speed-up**: the contender's median wall time "
             "over sonoweave-convert's. **CPU time**: user and system time of every process the contender ran, "
             "and **CPU speed-up** its ratio likewise: steadier than the wall time when other work shares the "
             "machine."
             + (f" Left out (not on PATH): {', '.join(data['missing'])}." if data["missing"] else ""))
    L.append("")
    L.append("| contender | wall time (s) | files/s | audio h/s | speed-up | CPU time (s) | CPU speed-up |")
    L.append("|---|---:|---:|---:|---:|---:|---:|")
    ours, ours_cpu = statistics.median(times["sonoweave"]), statistics.median(cpu["sonoweave"])
    for tool in tools:
        t, c = statistics.median(times[tool]), statistics.median(cpu[tool])
        L.append(f"| {label(tool, jobs)} | {t:.2f} | {data['files'] / t:.0f} | {hours / t:.2f} | "
                 f"{t / ours:.1f}x | {c:.2f} | {c / ours_cpu:.1f}x |")
    L.append("")
    L.append("The rounds, in the order they ran (within each, the contenders' order turns):")
    L.append("")
    L.append("| round | " + " | ".join("sonoweave-convert" if t == "sonoweave" else t for t in tools) + " |")
    L.append("|---|" + "---|" * len(tools))
    for r in range(len(times["sonoweave"])):
        L.append(f"| {r + 1} | " + " | ".join(f"{times[t][r]:.2f} s ({cpu[t][r]:.2f} CPU s)" for t in tools) + " |")
    L.append("")
    return "\n".join(L)


def run(args) -> dict:
    import sonoweave

    span = machine.Span()
    tools = ["sonoweave"] + [t for t in ("sox", "ffmpeg") if shutil.which(t)]
    missing = [t for t in ("sox", "ffmpeg") if t not in tools]
    work = tempfile.mkdtemp(prefix="sonoweave-batch-")
    root = args.keep or os.path.join(work, "in")
    try:
        if not os.path.isdir(root) or not os.listdir(root):
            seconds = make_tree(root, args.files)
        else:
            import soundfile

            seconds = sum(soundfile.info(os.path.join(root, f)).duration for f in inputs(root))
        files = inputs(root)
        for rel in files:  # into the page cache
            with open(os.path.join(root, rel), "rb") as f:
                while f.read(1 << 20):
                    pass
        times: dict[str, list[float]] = {t: [] for t in tools}
        cpu: dict[str, list[float]] = {t: [] for t in tools}  # user + system, all its processes
        loads: list[float] = []
        for r in range(args.rounds):
            order = tools[r % len(tools) :] + tools[: r % len(tools)]
            for tool in order:
                out = os.path.join(work, f"out-{tool}")
                shutil.rmtree(out, ignore_errors=True)
                argv, stdin = command(tool, root, out, args.jobs, files)
                loads.append(os.getloadavg()[0])
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run(argv, input=stdin, check=True, stdout=subprocess.DEVNULL)
                times[tool].append(time.perf_counter() - start)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[tool].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
                check(out, files, root)
                print(f"round {r + 1} {tool}: {times[tool][-1]:.2f} s, {cpu[tool][-1]:.2f} CPU s", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    info = {
        "command": f"`{machine.command()}`",
        "date": span.date(),
        "machine": machine.machine(),
        "load": f"load average before each timed run {min(loads):.1f} to {max(loads):.1f}; " + span.load(),
        "python": f"{platform.python_version()} ({platform.python_implementation()})",
        "sonoweave": machine.sonoweave_build(sonoweave),
        "tools": ", ".join(tool_version(t) for t in tools if t != "sonoweave") or "none",
        "mode": ("quick" if args.quick else "full") + f", {span.seconds():.0f} s",
    }
    return {"info": info, "params": {"rounds": args.rounds, "jobs": args.jobs}, "files": len(files),
            "seconds": seconds, "missing": missing, "times": times, "cpu": cpu}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", help="make the tree here and keep it (reused when present)")
    parser.add_argument("--quick", action="store_true", help="smoke run: 100 files, one round")
    machine.page_args(parser)
    args = parser.parse_args()
    data = machine.load(args)
    if data is None:
        if args.quick:
            args.files, args.rounds = 100, 1
        data = run(args)
        machine.save(args, data)
    machine.write(args, PAGE, page(data))


if __name__ == "__main__":
    main()
