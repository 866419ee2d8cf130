#!/usr/bin/env python3
"""Every benchmark page under docs/, from new runs, one benchmark after another so that
none shares the machine with another:

    docs/benchmarks.md (and .png)   bench.py      sonoweave against the peers
    docs/benchmarks-kernels.md      kernels.py    the kernels against their compute bound
    docs/benchmarks-threads.md      threads.py    two threads, and the GIL
    docs/benchmarks-batch.md        batch.py      a corpus through sonoweave-convert, a user's script, sox and ffmpeg
    docs/benchmarks-cli-input.md    cli_input.py  sonoweave-convert on each input sample format

    python benchmarks/write_docs.py                  # every page (~21 min on 2 cores)
    python benchmarks/write_docs.py kernels threads  # those pages only
    python benchmarks/write_docs.py --quick --out /tmp/pages   # smoke runs, written elsewhere

Each page records the command that made it; the arguments below are the ones the pages
are made with. Run it on a quiet machine, with the build under test installed (`pip install .`)
and benchmarks/requirements.txt; kernels.py builds build/bench itself.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PAGES = {
    "peers": ["bench.py"],
    "kernels": ["kernels.py"],
    "threads": ["threads.py", "--rounds", "31", "--repeats", "3"],
    "batch": ["batch.py", "--rounds", "5"],
    "cli-input": ["cli_input.py", "--rounds", "5"],
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pages", nargs="*", metavar="PAGE", help=f"any of {', '.join(PAGES)} (default: all)")
    ap.add_argument("--quick", action="store_true", help="each benchmark's smoke run; the pages say so")
    ap.add_argument("--out", type=Path, help="write the pages here instead of docs/")
    a = ap.parse_args()
    unknown = [p for p in a.pages if p not in PAGES]
    if unknown:
        ap.error(f"no such page: {', '.join(unknown)} (pages: {', '.join(PAGES)})")
    where = ["--out", str(a.out)] if a.out else ["--write-docs"]
    failed = []
    for name in a.pages or PAGES:
        script, *args = PAGES[name]
        cmd = [sys.executable, str(HERE / script), *args, *where, *(["--quick"] if a.quick else [])]
        print(f"== {name}: {' '.join(cmd[1:])}", file=sys.stderr, flush=True)
        t0 = time.perf_counter()
        if subprocess.run(cmd).returncode:
            failed.append(name)
        print(f"== {name}: {time.perf_counter() - t0:.0f} s", file=sys.stderr, flush=True)
    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
