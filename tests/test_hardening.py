"""Hostile input at every entry point.

Every case gets its documented result or a clear exception, and afterwards the
converter it was aimed at still works and its stream is exactly as if the refused
calls had never been made (accepted calls are part of the stream, refused ones not).
"""

import copy
import pickle
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

import sonoweave
from sonoweave import Converter
from support import STREAM_PCM, LyingSequence, linux_only, raises, stream_through, unless_sanitized

PCM = STREAM_PCM


# ---- process(data) ---------------------------------------------------------------
# The buffers process accepts and refuses: test_process.py.

CALLS = [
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


@pytest.mark.parametrize("call, expected", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_other_calls_leave_the_stream(call, expected):
    def case(conv):
        if expected is None:
            call(conv)
        else:
            raises(expected, lambda: call(conv))
        return []

    stream_through(case)


def test_output_too_large_for_memory_leaves_the_stream():
    # 1,000,000 frames upsampled 24 times onto 65535 channels of f32: 6.3 TB of output.
    # The size is planned and refused before the stream moves.
    fmt = (8000, 1, 192000, 65535, "f32")
    conv, reference = Converter(*fmt), Converter(*fmt)
    head, tail = PCM[:101], PCM[101:121]
    first = conv.process(head)
    raises(MemoryError, lambda: conv.process(bytes(2_000_000)))
    assert first + conv.process(tail) == reference.process(head + tail)


@pytest.mark.parametrize("dtype", ["i16", "f32"])
@pytest.mark.parametrize("out_ch", [1, 2, 3])
def test_frames_that_yield_no_sample_yet(dtype, out_ch):
    # Two frames at 3:1 give no output on a fresh converter: the resampled scratch has
    # never been needed. Under UndefinedBehaviorSanitizer this once reported a copy
    # from its null storage.
    conv = Converter(48000, 1, 16000, out_ch, dtype)
    assert conv.process(PCM[:4]) == b""
    rest = conv.process(PCM[4:40])
    assert rest == Converter(48000, 1, 16000, out_ch, dtype).process(PCM[:40])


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


# ---- construction, prewarm, table_count --------------------------------------------
# Refused constructions: test_converter.py; refused prewarm calls: test_registry.py.

def test_prewarm_and_table_count_odd_but_valid():
    n = sonoweave.prewarm([])
    assert sonoweave.prewarm([(0, 48000), (48000, 48000), (7, 0)]) == n
    assert sonoweave.prewarm(LyingSequence()) >= n
    raises(TypeError, lambda: sonoweave.table_count(1))
    raises(TypeError, lambda: sonoweave.prewarm())
    raises(TypeError, lambda: sonoweave.prewarm([], []))


# ---- the caller's buffer changing under a call ----------------------------------------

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
        view = np.frombuffer(buf, np.uint8)
        while not stop.is_set():
            view[::4097] ^= 0xFF
            flips.append(1)

    conv = Converter(*BIG_FORMAT)
    outs = [run_beside(lambda: conv.process(buf), mutate) for _ in range(3)]
    assert flips, "the mutating thread never ran"
    frames = 3 * len(BIG) // 4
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
    import resource, sys
    import sonoweave
    from sonoweave import Converter

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    fmt = (8000, 1, 192000, 1, "f32")
    conv, reference = Converter(*fmt), Converter(*fmt)
    head = bytes(range(256)) * 4
    first = conv.process(head)
    big = bytes(20_000_000)  # 10 million frames
    tables = sonoweave.table_count()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 20 * 2**20, hard))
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
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(EXHAUSTED)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    results, before, after, stream_intact, works = eval(proc.stdout.strip().splitlines()[-1])
    assert results == ["MemoryError"] * 3
    assert after == before
    assert stream_intact and works
