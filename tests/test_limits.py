"""Limits and hostile input: calls the type refuses, channel counts at their limit, the
caller's buffer changed under a call, memory exhausted, and leaks: references and memory
over many calls of every entry point, measured by tests/leak_probe.py in a fresh
interpreter (the release one always, and Debian's python3.11-dbg against a debug build
of the module), and a long stream's resident memory.

Every refused call gets a clear exception, and afterwards the converter it was aimed at
still works and its stream is exactly as if the refused calls had never been made."""

import copy
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading
import weakref
from pathlib import Path

import numpy as np
import pytest

from leak_probe import CALLS
from sonoweave import Converter
from support import (STREAM_PCM, linux_only, raises, required_in_ci, run_fresh, stream_through,
                     unless_sanitized)

PCM = STREAM_PCM

# ---- other calls on a converter ----------------------------------------------------------
# The buffers process refuses: test_process.py.

OTHER_CALLS = [
    ("process()", lambda c: c.process(), TypeError),
    ("process(two args)", lambda c: c.process(b"", b""), TypeError),
    ("process(unknown keyword)", lambda c: c.process(buffer=b""), TypeError),
    ("process(data, data=)", lambda c: c.process(b"", data=b""), TypeError),
    ("reset(1)", lambda c: c.reset(1), TypeError),
    ("unbound process on int", lambda c: Converter.process(5, b""), TypeError),
    ("unbound process on object", lambda c: Converter.process(object(), b""), TypeError),
    ("unbound reset on int", lambda c: Converter.reset(5), TypeError),
    ("latency on int", lambda c: Converter.latency_samples.__get__(5), TypeError),
    ("set latency", lambda c: setattr(c, "latency_samples", 3), AttributeError),
    ("delete latency", lambda c: delattr(c, "latency_samples"), AttributeError),
    ("new attribute", lambda c: setattr(c, "rate", 1), AttributeError),
    ("weak reference", lambda c: weakref.ref(c), TypeError),
    ("copy", lambda c: copy.copy(c), TypeError),
    ("deepcopy", lambda c: copy.deepcopy(c), TypeError),
    ("pickle", lambda c: pickle.dumps(c), TypeError),
    ("__class__ =", lambda c: setattr(c, "__class__", int), TypeError),
    ("__init__ again", lambda c: c.__init__(8000, 1, 16000, 1), None),
    ("__new__ of int", lambda c: Converter.__new__(int, 1, 1, 1, 1), TypeError),
    ("object.__new__", lambda c: object.__new__(Converter), TypeError),
    ("subclass", lambda c: type("Sub", (Converter,), {}), TypeError),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in OTHER_CALLS], ids=[c[0] for c in OTHER_CALLS])
def test_other_calls_leave_the_stream(call, expected):
    def case(conv):
        if expected is None:
            call(conv)
        else:
            raises(expected, lambda: call(conv))
        return []

    stream_through(case)


# ---- channel counts at their limit --------------------------------------------------------

WIDE_CHANNELS = [
    (65535, 1, "f32"),
    (1, 65535, "i16"),
    (65535, 65535, "i16"),
]


@pytest.mark.parametrize("in_ch, out_ch, dtype", WIDE_CHANNELS)
def test_65535_channels(in_ch, out_ch, dtype):
    frame = 2 * in_ch
    data = np.random.default_rng(1).integers(-32768, 32768, 3 * in_ch + 5, dtype=np.int16).tobytes()
    conv = Converter(48000, in_ch, 16000, out_ch, dtype)
    pieces = [conv.process(data[:frame - 1]), conv.process(data[frame - 1:])]
    assert pieces[0] == b""
    whole = Converter(48000, in_ch, 16000, out_ch, dtype).process(data)
    assert b"".join(pieces) == whole
    assert len(whole) == (len(data) // frame) // 3 * out_ch * (2 if dtype == "i16" else 4)


# ---- the caller's buffer changing under a call ------------------------------------------

BIG_FORMAT = (44100, 2, 48000, 2, "f32")
BIG = np.random.default_rng(9).integers(-32768, 32768, 1_200_000, dtype=np.int16).tobytes()


def run_beside(work, other):
    """Runs other(stop) on a thread for the duration of work(); returns work's result."""
    stop = threading.Event()
    thread = threading.Thread(target=other, args=(stop,))
    thread.start()
    try:
        return work()
    finally:
        stop.set()
        thread.join()


def test_buffer_mutated_during_the_call():
    buf = bytearray(BIG)
    flips = []

    def mutate(stop):
        # Flips bytes all along, and counts those flipped inside the call: only then do
        # two more references to buf exist (the calling frame's argument and the view),
        # and the call cannot have ended and begun again between two looks.
        view = np.frombuffer(buf, np.uint8)
        base = sys.getrefcount(buf)
        while not stop.is_set():
            inside = sys.getrefcount(buf) >= base + 2
            view[::4097] ^= 0xFF
            if inside and sys.getrefcount(buf) >= base + 2:
                flips.append(1)

    conv = Converter(*BIG_FORMAT)
    outs = []
    # Three calls at least, and more until the mutator has run inside one: on a loaded
    # machine that may take many; the bound only ends a run in which the GIL were never
    # released.
    while len(outs) < 3 or (not flips and len(outs) < 1000):
        outs.append(run_beside(lambda: conv.process(buf), mutate))
    assert flips, f"no byte was flipped inside any of {len(outs)} calls: the GIL was held"
    frames = len(outs) * len(BIG) // 4
    assert sum(map(len, outs)) == (frames * 160 // 147) * 2 * 4
    # Still usable: after reset it gives what a fresh converter gives.
    conv.reset()
    assert conv.process(PCM) == Converter(*BIG_FORMAT).process(PCM)


def test_bytearray_resize_refused_during_the_call():
    buf = bytearray(BIG)
    refusals = []

    def resize(stop):
        # Only inside the call do two more references to buf exist (the calling
        # frame's argument and the view), and only then is a resize attempted.
        base = sys.getrefcount(buf)
        while not stop.is_set():
            if sys.getrefcount(buf) >= base + 2:
                try:
                    buf.extend(b"\0\0\0\0")
                except BufferError as e:
                    refusals.append(str(e))

    conv, reference = Converter(*BIG_FORMAT), Converter(*BIG_FORMAT)
    outs = []
    # Until the resizer has run inside a call: on a loaded machine that may take many
    # calls; the bound only ends a run in which the GIL were never released.
    for _ in range(1000):
        n = len(buf)
        outs.append(run_beside(lambda: conv.process(buf), resize))
        assert outs[-1] == reference.process(buf[:n])
        if refusals:
            break
    assert refusals, "no resize was attempted during 1000 calls: the GIL was held"
    assert set(refusals) == {"Existing exports of data: object cannot be re-sized"}
    buf.extend(b"\0\0")  # the view is released
    assert conv.process(PCM) == reference.process(PCM)


# ---- memory exhaustion ------------------------------------------------------------------

EXHAUSTED = """
    import resource
    import sonoweave
    from sonoweave import Converter
    from support import proc_self

    fmt = (8000, 1, 192000, 1, "f32")
    conv, reference = Converter(*fmt), Converter(*fmt)
    head = bytes(range(256)) * 4
    first = conv.process(head)
    big = bytes(20_000_000)  # 10 million frames
    tables = sonoweave.table_count()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (proc_self("VmSize") + 20 * 2**20, hard))
    results = []
    for call in (lambda: conv.process(big),          # 960 MB of output
                 lambda: Converter(1, 1, 131072, 1),  # a 34 MB table
                 lambda: sonoweave.prewarm([(131071, 131072)])):
        try:
            call()
            results.append("no error")
        except MemoryError:
            results.append("MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    still = first + conv.process(head) == reference.process(head + head)
    print((results, tables, sonoweave.table_count(), still,
           len(Converter(44100, 1, 48001, 1).process(head)) > 0))
"""


@linux_only
@unless_sanitized("AddressSanitizer reserves its shadow memory beyond any address-space limit")
def test_memory_exhaustion_is_a_memory_error_and_changes_nothing():
    results, before, after, stream_intact, works = run_fresh(EXHAUSTED)
    assert results == ["MemoryError"] * 3
    assert after == before
    assert stream_intact and works


# ---- leaks --------------------------------------------------------------------------------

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
    from support import proc_self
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
    before = proc_self("VmRSS")
    produced = calls(100_000)
    print((before, proc_self("VmRSS"), produced))
"""


@pytest.mark.slow
@linux_only
@unless_sanitized("resident memory under AddressSanitizer includes its quarantine")
def test_long_stream_in_steady_memory():
    before, after, produced = run_fresh(STEADY, timeout=600)
    print(f"100,000 calls, {produced / 2**20:.0f} MiB produced: RSS {before / 2**20:.1f} -> "
          f"{after / 2**20:.1f} MiB")
    assert after - before < 512 * 1024
