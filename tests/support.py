"""Small objects shared by several test modules, and by the snippets they run in new
interpreters (run_fresh puts this folder on their path)."""

import ast
import ctypes
import importlib
import os
import random
import struct
import subprocess
import sys
import textwrap

try:
    import pytest
except ImportError:  # the leak probe runs on an interpreter of its own, without pytest
    pytest = None

# /proc/self (status, maps, smaps_rollup), address-space caps (RLIMIT_AS) and fork in
# a threaded process: what the memory and fork tests measure with.
linux_only = pytest and pytest.mark.skipif(sys.platform != "linux", reason="needs /proc, RLIMIT_AS and fork")

# The stable-ABI extension's file name: sonoweave.abi3.so, or sonoweave.pyd on Windows.
EXTENSION_SUFFIX = ".pyd" if sys.platform == "win32" else ".abi3.so"


def sanitized():
    """Whether AddressSanitizer is loaded in this process (only ever on Linux)."""
    try:
        with open("/proc/self/maps") as maps:
            return "asan" in maps.read()
    except FileNotFoundError:
        return False


SANITIZED = sanitized()


def unless_sanitized(reason):
    """Skips a test of memory sizes or limits that AddressSanitizer's own memory upsets."""
    return pytest.mark.skipif(SANITIZED, reason=reason)


def required_in_ci(reason):
    """Skips the calling test for want of a tool, or fails it where SONOWEAVE_CI is set:
    .ci/run installs everything, and a check it relies on must not pass as a skip there."""
    if os.environ.get("SONOWEAVE_CI"):
        pytest.fail(f"{reason} (SONOWEAVE_CI is set: this check must run)", pytrace=False)
    pytest.skip(reason)


def import_or_skip(name):
    """pytest.importorskip, but where SONOWEAVE_CI is set a missing module fails. A module
    that raises OSError as it loads (soundfile without its libsndfile) counts as missing."""
    try:
        return importlib.import_module(name)
    except (ImportError, OSError):
        required_in_ci(f"needs the {name} module")


# This folder: a snippet run by run_fresh imports the support modules from here.
TESTS = os.path.dirname(os.path.abspath(__file__))


def child_environment(changes=None):
    """This process's environment with `changes` added and this folder first on
    PYTHONPATH (what was there stays: the sanitized run's module, for one)."""
    env = {**os.environ, **(changes or {})}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS, env.get("PYTHONPATH")) if p)
    return env


def run_fresh(code, timeout=300, env=None):
    """Runs `code` in a new interpreter, with the variables of `env` added to the
    environment, and returns the value of the last line it prints, read as a Python
    literal (None when it prints nothing). The module's process-wide state (the owning
    interpreter, the table registry) starts empty there; `code` may import the support
    modules."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_environment(env),
    )
    assert proc.returncode == 0, (
        f"snippet exited with {proc.returncode}\n--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}"
    )
    lines = proc.stdout.strip().splitlines()
    return ast.literal_eval(lines[-1]) if lines else None


def proc_self(field, name="status"):
    """A size from /proc/self/`name`, in bytes: status's VmSize, VmRSS or VmHWM,
    smaps_rollup's Private_Dirty, each given there as "<field>: <n> kB". Linux only."""
    with open(f"/proc/self/{name}") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(f"no {field} in /proc/self/{name}")


# ---- PCM -------------------------------------------------------------------------

# Rate pairs for the stream tests: 160:147 both ways, 1:3 and 3:1, 320:441, and 2:1
# from two pairs of rates that reduce alike.
RATIOS = [
    (44100, 48000),
    (48000, 44100),
    (48000, 16000),
    (16000, 48000),
    (22050, 16000),
    (8000, 16000),
    (24000, 48000),
]


def noise(frames, channels, seed=0):
    """Full-scale random int16 PCM, interleaved little-endian."""
    import numpy as np  # not at the top: the leak probe's debug interpreter has no numpy

    rng = np.random.default_rng(seed)
    return rng.integers(-32768, 32768, size=frames * channels, dtype=np.int16).astype("<i2").tobytes()


def pcm(*frames):
    """Frames given as tuples of int16 values, as interleaved little-endian PCM."""
    return b"".join(struct.pack(f"<{len(f)}h", *f) for f in frames)


def i16(data):
    return list(struct.unpack(f"<{len(data) // 2}h", data))


def f32(data):
    return list(struct.unpack(f"<{len(data) // 4}f", data))


# ---- a stream, and refused calls in it ------------------------------------------

# A stream that runs through the converter a test aims at: stereo in, so a buffer can
# end inside a frame; resampling, so the stream has history. HEAD ends inside a frame.
STREAM_FORMAT = (44100, 2, 48000, 1, "i16")
STREAM_PCM = random.Random(5).randbytes(12000)
HEAD, TAIL = STREAM_PCM[:1001], STREAM_PCM[1001:]


def stream_through(case):
    """Runs HEAD, case(conv), TAIL on one converter, where case returns the (data,
    output) pairs of the calls it had accepted; checks the whole against a fresh
    converter fed HEAD, those inputs and TAIL: refused calls left the stream as it was."""
    from sonoweave import Converter

    conv = Converter(*STREAM_FORMAT)
    outputs = [conv.process(HEAD)]
    accepted = case(conv)
    outputs += [out for _, out in accepted]
    outputs.append(conv.process(TAIL))
    reference = Converter(*STREAM_FORMAT)
    want = [reference.process(HEAD)] + [reference.process(d) for d, _ in accepted]
    want.append(reference.process(TAIL))
    assert outputs == want
    assert conv.latency_samples == reference.latency_samples


def raises(exc, call, message=None):
    """Calls call(); checks that it raised exactly `exc` (not a subclass) and, when
    `message` is given, with that text as its one argument. Returns the exception."""
    try:
        call()
    except BaseException as e:
        assert type(e) is exc, repr(e)
        if message is not None:
            assert e.args == (message,), e.args
        return e
    raise AssertionError(f"did not raise {exc.__name__}")


# ---- arguments -------------------------------------------------------------------


class Index:
    """An integer by way of __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaising:
    """__index__ raises `error`: an exception, or a function that makes a new one on
    every call (so that repeated calls build no chain of tracebacks)."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error() if callable(self.error) else self.error


class Unprintable:
    """An exception's argument whose str() raises."""

    def __str__(self):
        raise RuntimeError("no text")


def typeerror_with_cause():
    """A TypeError with a __cause__, and that cause."""
    cause = KeyError("the cause")
    error = TypeError("inner text")
    error.__cause__ = cause
    return error, cause


def interpreter_error(function, value, restype):
    """The exception the interpreter's own C function raises for `value`, as (type, text)."""
    f = getattr(ctypes.pythonapi, function)
    f.argtypes, f.restype = [ctypes.py_object], restype
    try:
        f(value)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError(f"{function}({value!r}) raised nothing")


# ---- messages that several entry points give ------------------------------------

OUT_OF_RANGE = "out of range integral type conversion attempted"
DTYPE = "out_dtype must be 'i16' or 'f32', got "  # then the text given, quoted
BORROWED = "Already borrowed"  # process or reset while another thread is inside process
MUTABLY_BORROWED = "Already mutably borrowed"  # latency_samples, likewise


def too_large(in_rate, out_rate, down, up):
    return (f"sample rates {in_rate} and {out_rate} reduce to the ratio {down}:{up}, "
            "above the largest supported factor of 131072")


def not_an_integer(argument, type_name):
    return f"argument '{argument}': '{type_name}' object cannot be interpreted as an integer"


def not_converted(argument, type_name, target):
    return f"argument '{argument}': '{type_name}' object cannot be converted to '{target}'"


# An expected message that is the interpreter's own (an int's overflow, a codec's
# error): passed on unchanged, so it never starts with "argument".
INTERPRETER = object()


class Outer:
    class Inner:
        pass


class SequenceOf:
    """A sequence by __getitem__ alone; `fail` is raised at index `at`."""

    def __init__(self, items, fail=None, at=0):
        self.items, self.fail, self.at = items, fail, at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if self.fail is not None and i == self.at:
            raise self.fail
        return self.items[i]


class LyingSequence:
    """Claims a huge length; yields two pairs."""

    def __len__(self):
        return 10**15

    def __getitem__(self, i):
        if i < 2:
            return (44100, 48000)
        raise IndexError(i)


def message_lines(stderr):
    """The lines of a program's standard error, less the report LeakSanitizer adds at exit
    in the sanitized run when a suppression was used (print_suppressions=1)."""
    lines = stderr.decode().splitlines()
    if "Suppressions used:" in lines:
        start = lines.index("Suppressions used:") - 1
        end = lines.index("-" * 53, start + 1) + 1
        lines = lines[:start] + lines[end:]
    return [line for line in lines if line]
