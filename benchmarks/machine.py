"""The machine a benchmark runs on, how busy it was, and the header every generated page
opens with. Standard library only, so that every benchmark script can use it."""

from __future__ import annotations

import datetime as _dt
import json
import os
import platform
import shlex
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
DOCS = REPO / "docs"


def cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def cpu_flags() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                have = set(line.split(":", 1)[1].split())
                wanted = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512vl")
                return " ".join(f for f in wanted if f in have)
    except OSError:
        pass
    return ""


def cpu_jiffies() -> tuple[int, int]:
    """(busy, total) jiffies of the whole machine since boot."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:9]]  # user .. steal; guest is inside user
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def machine() -> str:
    return f"{cpu_model()}, {os.cpu_count()} cores ({cpu_flags()}), {platform.system()} {platform.release()}"


def topology() -> str:
    """Threads per core, hypervisor and L2 from lscpu, and each CPU's thread siblings: whether
    two CPUs of the guest may share a physical core."""
    parts = []
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        keep = ("Thread(s) per core", "Core(s) per socket", "Hypervisor vendor", "L2 cache")
        parts += [" ".join(line.split()) for line in out.splitlines() if line.split(":")[0].strip() in keep]
    except OSError:
        pass
    sib = "/sys/devices/system/cpu/cpu{}/topology/thread_siblings_list"
    sibs = [open(sib.format(c)).read().strip() for c in range(os.cpu_count() or 1) if os.path.exists(sib.format(c))]
    if sibs:
        parts.append("thread siblings per CPU: " + ", ".join(sibs))
    return "; ".join(parts)


def shown(path: Path) -> str:
    """A path as the page shows it: from the repository root when inside it."""
    path = Path(path).resolve()
    try:
        return str(path.relative_to(REPO))
    except ValueError:
        return str(path)


def command(argv: list[str] | None = None) -> str:
    """The command line that ran this script, as typed from the repository root."""
    argv = sys.argv if argv is None else argv
    return shlex.join(["python", shown(Path(argv[0])), *argv[1:]])


class Span:
    """The date, the wall time and the load of the machine over one run, child processes
    included: the share of the machine's CPU time that other processes took."""

    def __init__(self) -> None:
        self.started = _dt.datetime.now().astimezone()
        self.wall0 = time.perf_counter()
        self.busy0, self.total0 = cpu_jiffies()
        self.cpu0 = sum(os.times()[:4])
        self.load0 = os.getloadavg()[0]

    def date(self) -> str:
        return self.started.strftime("%Y-%m-%d %H:%M %Z")

    def seconds(self) -> float:
        return time.perf_counter() - self.wall0

    def load(self) -> str:
        busy1, total1 = cpu_jiffies()
        hz = os.sysconf("SC_CLK_TCK")
        machine_s = (total1 - self.total0) / hz
        own = sum(os.times()[:4]) - self.cpu0
        others = max(0.0, (busy1 - self.busy0) / hz - own) / machine_s if machine_s > 0 else float("nan")
        return (f"load average {self.load0:.2f} at start, {os.getloadavg()[0]:.2f} at end; other processes used "
                f"{100 * others:.0f}% of the machine's CPU time during the run")


def sonoweave_build(sonoweave) -> str:
    so = Path(sonoweave.__file__)
    built = _dt.datetime.fromtimestamp(so.stat().st_mtime)
    return f"{sonoweave.__version__} from `{shown(so)}` (built {built:%Y-%m-%d %H:%M})"


def header(info: dict) -> list[str]:
    """The page's table of where and how: one row per key."""
    lines = ["| | |", "|---|---|"]
    lines += [f"| {k} | {v} |" for k, v in info.items()]
    return lines


def page_args(parser) -> None:
    """--write-docs, --out, --save and --load, the same for every benchmark that writes a page."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--write-docs", action="store_true", help="write the page to docs/ of the repository")
    where.add_argument("--out", type=Path, help="write the page to this directory instead")
    parser.add_argument("--save", type=Path, metavar="JSON", help="also save the run's results, for --load")
    parser.add_argument("--load", type=Path, metavar="JSON",
                        help="run nothing: write the page from results saved by --save")


def page_dir(args) -> Path | None:
    return DOCS if args.write_docs else args.out


def load(args) -> dict | None:
    return json.loads(args.load.read_text()) if args.load else None


def save(args, results: dict) -> None:
    if args.save:
        args.save.parent.mkdir(parents=True, exist_ok=True)
        args.save.write_text(json.dumps(results, indent=1) + "\n")


def write(args, name: str, text: str) -> None:
    """Prints the page, and writes it where the arguments say."""
    print(text)
    where = page_dir(args)
    if where is not None:
        where.mkdir(parents=True, exist_ok=True)
        (where / name).write_text(text)
        print(f"wrote {where / name}", file=sys.stderr)
