"""A corpus converted to 16 kHz mono: sonoweave-convert on the tree against the script a
user would write with soundfile, numpy and python-soxr, against what decoding and writing
the files alone costs, and against one sox and one ffmpeg process per file, the common
practice, each with two running at a time.

    python benchmarks/batch.py                 # 1,000 clips, 3 interleaved rounds; prints the page
    python benchmarks/batch.py --write-docs    # the same, and writes docs/benchmarks-batch.md
    python benchmarks/batch.py --quick         # a smoke run: 100 clips, one round
    python benchmarks/batch.py --quick --contenders sonoweave,script,floor   # leave some out

Needs the formats extra (soundfile, to write the tree), python-soxr (the script) and `sox`
and `ffmpeg` on PATH (Debian: apt-get install sox libsox-fmt-mp3 ffmpeg); a missing tool
is left out and said.

The tree: --files clips of 2 to 10 s, rates drawn from 8, 11.025, 16, 22.05, 32, 44.1 and
48 kHz, mono or stereo, in 20 folders, a mix of containers and sample formats like a corpus
gathered from many sources (FORMATS: 16-bit WAV, FLAC, MP3, 32-bit float WAV and 24-bit
WAV); a tone sweep with noise, made from a fixed seed. Every contender but the floor writes
16 kHz mono 16-bit WAV of every file into a fresh folder:
- sonoweave: `sonoweave-convert IN OUT --rate 16000 --jobs J`;
- script: user_convert.py, soundfile.read as float32, the channels' mean with numpy (a
  column at a time: x.mean(axis=1) is numpy's slow path), soxr.resample at its default
  quality ("HQ"), soundfile.write as 16-bit WAV, in a ProcessPoolExecutor of J processes;
- floor: user_convert.py --floor, the same pool, each file read as int16 and written back
  as 16-bit WAV at its own rate and channel count: no mixing, no resampling;
- sox: `xargs -0 -P J -n 8 sox -V1` over "IN -r 16000 -c 1 -b 16 OUT" per file (-V1: errors
  only, not its warning about libsndfile's float WAV header);
- ffmpeg: `xargs -0 -P J -n 7 ffmpeg -nostdin -loglevel error -y` over
  "-i IN -ar 16000 -ac 1 OUT" per file.
The output folders of sox and ffmpeg are made beforehand, outside the timing. A round
times each contender once, in an order that turns from round to round; each figure is
the median over rounds. The input is read once before the first round, so every
contender finds it in the page cache. The load average is taken before each timed run:
the machine may be shared, and then the CPU time of each contender's processes (user
and system, from getrusage) is the steadier measure beside the wall time.

--package DIR runs sonoweave-convert from another copy of sonoweave_io (DIR holds the
package), ahead of an editable install of this one: to measure a change to the tool.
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
from pathlib import Path

import machine

PAGE = "benchmarks-batch.md"
HERE = Path(__file__).resolve().parent
SCRIPT = HERE / "user_convert.py"
RATES = (8000, 11025, 16000, 22050, 32000, 44100, 48000)
OUT_RATE = 16000
# Each clip's container and sample format, drawn with these weights: (suffix, soundfile
# format and subtype or None for the standard library's wave, what the page calls it).
FORMATS = {
    "wav16": (0.35, ".wav", None, "16-bit WAV"),
    "flac": (0.25, ".flac", ("FLAC", "PCM_16"), "FLAC"),
    "mp3": (0.20, ".mp3", ("MP3", "MPEG_LAYER_III"), "MP3"),
    "f32": (0.15, ".wav", ("WAV", "FLOAT"), "32-bit float WAV"),
    "wav24": (0.05, ".wav", ("WAV", "PCM_24"), "24-bit WAV"),
}
MP3_FRAME = 1152  # samples in an MPEG-1 layer III frame (576 below 32 kHz)
CONTENDERS = ("sonoweave", "script", "floor", "sox", "ffmpeg")
TARGET_FLOOR = 1.2  # sonoweave-convert's wall time over the floor's: at most
TARGET_SCRIPT = 1.5  # the script's wall time over sonoweave-convert's: at least


def make_tree(root: str, files: int) -> None:
    """Writes the corpus under `root`."""
    import numpy as np
    import soundfile

    rng = np.random.default_rng(7)
    formats = np.random.default_rng([7, 1])  # its own stream: the clips stay those of rng alone
    names = list(FORMATS)
    weights = [FORMATS[n][0] for n in names]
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
        fmt = names[int(formats.choice(len(names), p=weights))]
        _, suffix, sf_format, _ = FORMATS[fmt]
        path = os.path.join(folder, f"utt{i:05d}{suffix}")
        if sf_format is None:
            with wave.open(path, "wb") as w:
                w.setnchannels(channels)
                w.setsampwidth(2)
                w.setframerate(rate)
                w.writeframes(data.tobytes())
        elif fmt in ("f32", "mp3"):
            soundfile.write(path, (data / 32768).astype("float32"), rate, format=sf_format[0], subtype=sf_format[1])
        else:
            soundfile.write(path, data, rate, format=sf_format[0], subtype=sf_format[1])


def inputs(root: str) -> list[str]:
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names
    )


def format_of(path: str) -> str:
    """Which of FORMATS the file at `path` is."""
    import soundfile

    info = soundfile.info(path)
    if info.format == "WAV":
        return {"PCM_16": "wav16", "FLOAT": "f32", "PCM_24": "wav24"}.get(info.subtype, info.subtype)
    return {"FLAC": "flac", "MP3": "mp3"}.get(info.format, info.format)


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


def sonoweave_argv(package: Path | None) -> list[str]:
    """`python -m sonoweave_io`, or the same from the copy in `package`: import finders
    that an editable install puts ahead of sys.path are dropped first, then the copy is
    imported as `-m` would (argv[0] "-m"); the extension stays whatever `import sonoweave`
    gives."""
    if package is None:
        return [sys.executable, "-m", "sonoweave_io"]
    code = (
        "import sys; sys.meta_path[:] = [f for f in sys.meta_path if not "
        "getattr(type(f), '__module__', '').startswith('_editable')]; "
        f"sys.path.insert(0, {str(package.resolve())!r}); sys.argv[0] = '-m'; "
        "import runpy; runpy.run_module('sonoweave_io', run_name='__main__')"
    )
    return [sys.executable, "-c", code]


def command(tool: str, root: str, out: str, jobs: int, files: list[str],
            package: Path | None = None) -> tuple[list[str], bytes | None]:
    if tool == "sonoweave":
        return [*sonoweave_argv(package), root, out, "--rate", str(OUT_RATE), "--jobs", str(jobs)], None
    if tool in ("script", "floor"):
        return [sys.executable, str(SCRIPT), root, out, "--jobs", str(jobs),
                *(["--floor"] if tool == "floor" else [])], None
    for rel in files:
        os.makedirs(os.path.join(out, os.path.dirname(rel)), exist_ok=True)
    fixed = ["sox", "-V1"] if tool == "sox" else ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    per_file = "8" if tool == "sox" else "7"
    return ["xargs", "-0", "-P", str(jobs), "-n", per_file, *fixed], per_file_list(root, out, files, tool)


def check(tool: str, out: str, files: list[str], infos: dict[str, tuple[int, int, int, str]]) -> int:
    """Every output is 16 kHz mono 16-bit, within 20 ms of its input's length; the floor's
    is 16-bit at its input's rate and channels, every frame of it. sox's MP3 reader keeps
    the encoder's delay and padding, up to two MP3 frames more. The bytes written."""
    written = 0
    for rel in files:
        path = os.path.join(out, os.path.splitext(rel)[0] + ".wav")
        written += os.path.getsize(path)
        with wave.open(path) as w:
            got = (w.getframerate(), w.getnchannels(), w.getsampwidth())
            frames = w.getnframes()
        rate, channels, in_frames, fmt = infos[rel]
        if tool == "floor":
            assert got == (rate, channels, 2) and frames == in_frames, (out, rel, got, frames, in_frames)
            continue
        assert got == (OUT_RATE, 1, 2), (out, rel, got)
        want = in_frames * OUT_RATE / rate
        slack = 0.02 * OUT_RATE
        if tool == "sox" and fmt == "mp3":
            assert want - slack <= frames <= want + slack + 2 * MP3_FRAME * OUT_RATE / rate, (out, rel, frames, want)
        else:
            assert abs(frames - want) <= slack, (out, rel, frames, want)
    return written


def tool_version(tool: str) -> str:
    """"SoX v14.4.2", "FFmpeg 5.1.9-0+deb12u1": the first line the tool prints about itself."""
    if tool == "sox":
        out = subprocess.run(["sox", "--version"], check=False, capture_output=True, text=True).stdout
        return "SoX " + out.split()[-1] if out.split() else "SoX"
    out = subprocess.run(["ffmpeg", "-version"], check=False, capture_output=True, text=True).stdout.split()
    return "FFmpeg " + out[2] if len(out) > 2 else "FFmpeg"


def library_versions() -> str:
    import numpy
    import soundfile
    import soxr

    return (f"soundfile {soundfile.__version__} (libsndfile {soundfile.__libsndfile_version__}), "
            f"numpy {numpy.__version__}, python-soxr {soxr.__version__} (libsoxr {soxr.__libsoxr_version__})")


def label(tool: str, jobs: int) -> str:
    return {
        "sonoweave": f"sonoweave-convert --jobs {jobs}",
        "script": f"script: soundfile + numpy + soxr, {jobs} processes",
        "floor": f"floor: soundfile read + 16-bit WAV write, {jobs} processes",
        "sox": f"sox per file, xargs -P {jobs}",
        "ffmpeg": f"ffmpeg per file, xargs -P {jobs}",
    }[tool]


def short(tool: str) -> str:
    return "sonoweave-convert" if tool == "sonoweave" else tool


def ratios(data: dict) -> list[str]:
    """The two ratios the project targets, by wall time and by CPU time, where both sides ran."""
    times, cpu = data["times"], data["cpu"]
    rows = []
    for num, den, target, want in (("sonoweave", "floor", TARGET_FLOOR, "at most"),
                                   ("script", "sonoweave", TARGET_SCRIPT, "at least")):
        if num not in times or den not in times:
            continue
        wall = statistics.median(times[num]) / statistics.median(times[den])
        c = statistics.median(cpu[num]) / statistics.median(cpu[den])
        met = wall <= target if want == "at most" else wall >= target
        rows.append(f"| {short(num)} over {short(den)} | {want} {target} | {wall:.2f} | {c:.2f} | "
                    f"{'yes' if met else 'no'} |")
    if not rows:
        return []
    return ["| ratio of median times | target | wall | CPU | met (wall) |", "|---|---|---:|---:|---|", *rows]


def tree_text(data: dict) -> str:
    counts = data.get("formats") or {}
    if counts:
        parts = ", ".join(f"{n:,} {FORMATS[f][3]}" for f, n in counts.items() if n)
    else:
        parts = "half 16-bit WAV and half FLAC"
    return parts


def page(data: dict) -> str:
    p, times, cpu = data["params"], data["times"], data["cpu"]
    tools, jobs, hours = list(times), p["jobs"], data["seconds"] / 3600
    base = "sonoweave" if "sonoweave" in times else tools[0]
    L = ["# Converting a corpus: speed", ""]
    L.append("`sonoweave-convert` on a tree of clips against the script a user would write with soundfile, numpy and "
             "python-soxr, against the floor of decoding and writing the files alone, and against one `sox` and one "
             "`ffmpeg` process per file, the usual way, each running two at a time. Produced by "
             "`python benchmarks/batch.py --write-docs` (see `benchmarks/README.md`); rerun it to refresh this page, "
             "or `python benchmarks/write_docs.py` for every benchmark page. How a tree is converted, and why a "
             "process per file costs what it does: [docs/datasets.md](datasets.md#speed).")
    L.append("")
    L += machine.header(data["info"])
    L.append("")
    L.append(f"The tree: {data['files']:,} clips of 2 to 10 s, {hours:.2f} h of audio, at 8, 11.025, 16, 22.05, "
             f"32, 44.1 and 48 kHz, mono and stereo, {tree_text(data)}, in 20 folders, made from a fixed seed; "
             f"every contender converts it to 16 kHz mono 16-bit WAV, {jobs} at a time. A round times each "
             "contender once, in an order that turns from round to round, the input already in the page cache; "
             f"each figure is the median over {p['rounds']} round{'s' if p['rounds'] > 1 else ''}. "
             f"**speed-up**: the contender's median wall time over {short(base)}'s. **CPU time**: user and system "
             "time of every process the contender ran, and **CPU speed-up** its ratio likewise: steadier than the "
             "wall time when other work shares the machine. **MB written**: the outputs' size. The tree and the "
             "outputs are where the header's \"files on\" says, a tmpfs unless `--tmp` put them elsewhere, so "
             "that no contender waits for the disk."
             + (f" Left out (not on PATH): {', '.join(data['missing'])}." if data["missing"] else ""))
    L.append("")
    if "script" in times or "floor" in times:
        L.append("**script** (`benchmarks/user_convert.py`): what a user writes, in a `ProcessPoolExecutor` of "
                 f"{jobs} processes (`pool.map`, 16 files a task): `soundfile.read(path, dtype=\"float32\")`, the "
                 "mean over the channels with numpy, summed a column at a time (`x.mean(axis=1)`, the more usual "
                 "form, takes a slow path in numpy and would make the script slower; a matrix product wakes "
                 "OpenBLAS's threads, which then spin beside the other process), `soxr.resample(x, rate, 16000)` at "
                 "python-soxr's default "
                 "quality, \"HQ\" (files already at 16 kHz are not resampled), clipped to [-1, 1] and written by "
                 "`soundfile.write(..., subtype=\"PCM_16\")`. **floor** (`user_convert.py --floor`): the same pool, "
                 "each file read as int16 and written back as 16-bit WAV at its own rate and channel count, no "
                 "mixing, no resampling: what decoding and writing the files costs.")
        L.append("")
    written = data.get("written") or {}
    L.append("| contender | wall time (s) | files/s | audio h/s | speed-up | CPU time (s) | CPU speed-up | MB written |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    ours, ours_cpu = statistics.median(times[base]), statistics.median(cpu[base])
    for tool in tools:
        t, c = statistics.median(times[tool]), statistics.median(cpu[tool])
        mb = f"{written[tool] / 1e6:.0f}" if tool in written else ""
        L.append(f"| {label(tool, jobs)} | {t:.2f} | {data['files'] / t:.0f} | {hours / t:.2f} | "
                 f"{t / ours:.2f}x | {c:.2f} | {c / ours_cpu:.2f}x | {mb} |")
    L.append("")
    target = ratios(data)
    if target:
        L.append("The ratios the project targets: sonoweave-convert at most "
                 f"{TARGET_FLOOR}x the floor, and the script at least {TARGET_SCRIPT}x sonoweave-convert:")
        L.append("")
        L += target
        L.append("")
    if "sox" in times and (data.get("formats") or {}).get("mp3"):
        L.append("sox reads MP3 through libmad and keeps the encoder's delay and padding: its outputs of the MP3 "
                 "clips run up to two MP3 frames longer than the others'.")
        L.append("")
    L.append("The rounds, in the order they ran (within each, the contenders' order turns):")
    L.append("")
    L.append("| round | " + " | ".join(short(t) for t in tools) + " |")
    L.append("|---|" + "---|" * len(tools))
    for r in range(len(times[base])):
        L.append(f"| {r + 1} | " + " | ".join(f"{times[t][r]:.2f} s ({cpu[t][r]:.2f} CPU s)" for t in tools) + " |")
    L.append("")
    return "\n".join(L)


def fs_type(path: str) -> str:
    """The type of the file system that holds `path`, from /proc/mounts ("" if unknown)."""
    path, best, kind = os.path.realpath(path), "", ""
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                _, mount, fs, *_ = line.split()
                if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best):
                    best, kind = mount, fs
    except OSError:
        pass
    return kind


def scratch() -> str | None:
    """Where the tree and the outputs go: a tmpfs where there is one with room, so that
    every contender's writes cost it the same CPU time and none waits for the disk (the
    floor writes more than twice the bytes of the others); else the temporary directory."""
    shm = "/dev/shm"
    try:
        st = os.statvfs(shm)
    except OSError:
        return None
    return shm if os.access(shm, os.W_OK) and st.f_bavail * st.f_frsize > 4 << 30 else None


def run(args) -> dict:
    import sonoweave
    import soundfile

    span = machine.Span()
    wanted = args.contenders.split(",") if args.contenders else list(CONTENDERS)
    unknown = [t for t in wanted if t not in CONTENDERS]
    if unknown:
        raise SystemExit(f"no such contender: {', '.join(unknown)} (contenders: {', '.join(CONTENDERS)})")
    on_path = {"sox": shutil.which("sox"), "ffmpeg": shutil.which("ffmpeg")}
    tools = [t for t in CONTENDERS if t in wanted and on_path.get(t, True)]
    missing = [t for t in wanted if t not in tools]
    work = tempfile.mkdtemp(prefix="sonoweave-batch-", dir=args.tmp or scratch())
    root = args.keep or os.path.join(work, "in")
    try:
        if not os.path.isdir(root) or not os.listdir(root):
            make_tree(root, args.files)
        files = inputs(root)
        infos: dict[str, tuple[int, int, int, str]] = {}
        for rel in files:
            info = soundfile.info(os.path.join(root, rel))
            infos[rel] = (info.samplerate, info.channels, info.frames, format_of(os.path.join(root, rel)))
        seconds = sum(frames / rate for rate, _, frames, _ in infos.values())
        counts = {f: sum(1 for *_, g in infos.values() if g == f) for f in FORMATS}
        for rel in files:  # into the page cache
            with open(os.path.join(root, rel), "rb") as f:
                while f.read(1 << 20):
                    pass
        times: dict[str, list[float]] = {t: [] for t in tools}
        cpu: dict[str, list[float]] = {t: [] for t in tools}  # user + system, all its processes
        written: dict[str, int] = {}
        loads: list[float] = []
        for r in range(args.rounds):
            order = tools[r % len(tools) :] + tools[: r % len(tools)]
            for tool in order:
                out = os.path.join(work, f"out-{tool}")
                argv, stdin = command(tool, root, out, args.jobs, files, args.package)
                os.sync()  # no other run's writes pending
                loads.append(os.getloadavg()[0])
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                subprocess.run(argv, input=stdin, check=True, stdout=subprocess.DEVNULL)
                times[tool].append(time.perf_counter() - start)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu[tool].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
                written[tool] = check(tool, out, files, infos)
                shutil.rmtree(out)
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
    }
    if args.package:
        info["sonoweave_io"] = f"`{machine.shown(args.package / 'sonoweave_io')}`"
    if os.environ.get("SONOWEAVE_CLI_NUMPY") is not None:
        info["SONOWEAVE_CLI_NUMPY"] = f"`{os.environ['SONOWEAVE_CLI_NUMPY']}` (sonoweave-convert's numpy setting)"
    info["libraries"] = library_versions()
    info["tools"] = ", ".join(tool_version(t) for t in tools if t in ("sox", "ffmpeg")) or "none"
    info["files on"] = f"{'tmpfs' if fs_type(work) == 'tmpfs' else fs_type(work) or 'disk'} (`{os.path.dirname(work)}`)"
    info["mode"] = ("quick" if args.quick else "full") + f", {span.seconds():.0f} s"
    return {"info": info, "params": {"rounds": args.rounds, "jobs": args.jobs}, "files": len(files),
            "seconds": seconds, "formats": counts, "missing": missing, "times": times, "cpu": cpu,
            "written": written}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", help="make the tree here and keep it (reused when present)")
    parser.add_argument("--tmp", metavar="DIR", help="put the tree and the outputs here (default: /dev/shm "
                        "where it has room, else the temporary directory)")
    parser.add_argument("--contenders", metavar="A,B", help=f"only these, of {','.join(CONTENDERS)}")
    parser.add_argument("--package", type=Path, metavar="DIR",
                        help="run sonoweave-convert from the sonoweave_io in DIR")
    parser.add_argument("--quick", action="store_true", help="smoke run: 100 files, one round")
    machine.page_args(parser)
    args = parser.parse_args()
    if args.package and not (args.package / "sonoweave_io").is_dir():
        parser.error(f"no sonoweave_io in {args.package}")
    data = machine.load(args)
    if data is None:
        if args.quick:
            args.files, args.rounds = 100, 1
        data = run(args)
        machine.save(args, data)
    machine.write(args, PAGE, page(data))


if __name__ == "__main__":
    main()
