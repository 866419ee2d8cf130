"""Reference and memory leaks, measured by tests/leak_probe.py in a fresh interpreter:
the release one always, and Debian's python3.11-dbg against a debug build of the
module. Also the type's reference count and a long stream's resident memory."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from leak_probe import CALLS
from support import linux_only, required_in_ci, unless_sanitized

PROBE = Path(__file__).resolve().parent / "leak_probe.py"


def run_measure(python, env=None):
    proc = subprocess.run([python, str(PROBE)], capture_output=True, text=True, env=env, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return eval(proc.stdout.strip().splitlines()[-1])


def leaking(results, per_call):
    """Cases whose every round grew by per_call or more per call."""
    return {name: g for name, g in results.items() if min(g) >= per_call * CALLS}


def test_no_leaks_on_a_release_build():
    debug, results = run_measure(sys.executable)
    assert not debug
    # One leaked reference or one leaked small object per call is at least
    # CALLS refs or 16 * CALLS bytes in every round.
    assert leaking(results, 1) == {}


DEBUG_PYTHON = shutil.which("python3.11-dbg")


def cmake_version():
    """The (major, minor) of the cmake on PATH, or None. pip builds the module with a cmake
    of its own, which this test cannot use."""
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    words = subprocess.run([cmake, "--version"], capture_output=True, text=True).stdout.split()
    try:
        return tuple(int(part) for part in words[2].split(".")[:2])
    except (IndexError, ValueError):
        return None


@pytest.mark.slow
def test_no_reference_leaks_on_a_debug_build():
    if DEBUG_PYTHON is None:
        required_in_ci("needs Debian's python3.11-dbg and python3.11-dev")
    if (cmake_version() or (0, 0)) < (3, 26):
        required_in_ci("needs CMake 3.26 or later on PATH")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory() as build:
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        # Plain -I for the interpreter's headers: with -isystem, GCC follows Debian's
        # python3.11d/Python.h symlink and reads the release pyconfig.h (no Py_DEBUG).
        clean = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        for cmd in (["cmake", "-S", root, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Debug",
                     f"-DPython_EXECUTABLE={DEBUG_PYTHON}", "-DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON"],
                    ["cmake", "--build", build]):
            proc = subprocess.run(cmd, capture_output=True, text=True, env=clean)
            assert proc.returncode == 0, proc.stdout + proc.stderr
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime
        env["PYTHONPATH"] = build
        debug, results = run_measure(DEBUG_PYTHON, env)
    assert debug
    print("total reference growth per round of", CALLS, "calls:")
    for name, growth in results.items():
        print(f"  {name}: {growth}")
    assert leaking(results, 1) == {}
    # No case keeps even a few references per round once warm.
    assert {name: g for name, g in results.items() if max(g[1:]) > 8} == {}


STEADY = """
    import os, random
    import sonoweave
    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    rng = random.Random(1)
    pcm = os.urandom(40_000)
    sizes = [rng.randrange(0, 8_000) for _ in range(1000)]
    conv = sonoweave.Converter(44100, 2, 48000, 2, "f32")
    def calls(n):
        out = 0
        for i in range(n):
            size = sizes[i % 1000]
            out += len(conv.process(memoryview(pcm)[i % 7:i % 7 + size]))
            if i % 997 == 0:
                conv.latency_samples
            if i % 10_007 == 0:
                conv.reset()
        return out
    calls(20_000)  # scratch at its largest, allocator pools settled
    before = rss()
    produced = calls(100_000)
    print((before, rss(), produced))
"""


@pytest.mark.slow
@linux_only
@unless_sanitized("resident memory under AddressSanitizer includes its quarantine")
def test_long_stream_in_steady_memory():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(STEADY)], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    before, after, produced = eval(proc.stdout.strip().splitlines()[-1])
    print(f"100,000 calls, {produced / 2**20:.0f} MiB produced: RSS {before / 2**20:.1f} -> "
          f"{after / 2**20:.1f} MiB")
    assert after - before < 512 * 1024
