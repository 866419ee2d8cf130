"""Interpreter exit while daemon threads are inside a long process call, the lock
released: the interpreter ends those threads inside the call (CPython 3.11 to 3.13
with pthread_exit, a forced unwind through the binding), and the process must still
exit with the program's own status, without std::terminate's abort."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

# Four daemon threads, each on a converter of its own, loop on calls of a second of
# 48 kHz stereo, far above the work from which process releases the lock. Main waits
# until each has finished a call, so that all are in their loops, then exits. Its
# stdout, flushed once the interpreter has begun finalising, holds the exit open for a
# moment, as a slow pipe would: every daemon thread asks for the lock back in that time
# and is ended, most of them inside process.
SCRIPT = """
import sys, threading, time
try:
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a failing run leaves no core file
except ImportError:
    pass
import sonoweave

data = bytes(48000 * 4)
looping = [threading.Event() for _ in range(4)]

def loop(i):
    conv = sonoweave.Converter(48000, 2, (16000, 44100)[i % 2], 1, ("i16", "f32")[i // 2])
    while True:
        conv.process(data)
        looping[i].set()

class SlowPipe:
    def write(self, text):
        return len(text)

    def flush(self):
        time.sleep(0.05)

for i in range(4):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
for event in looping:
    event.wait()
sys.stdout = SlowPipe()
style = sys.argv[1]
if style == "exit":
    sys.exit(3)
if style == "raise":
    raise RuntimeError("main ends")
"""

# Runs of each style: with the exit held open, a build whose threads cannot be ended
# inside process aborts in nearly every run; a few leave no room for chance.
RUNS = 3


def child_environment():
    env = dict(os.environ)
    # The default threshold: the calls above release the lock by their size alone.
    env.pop("SONOWEAVE_RELEASE_WORK", None)
    # Under the sanitized run, what the ended threads held (their call's input view,
    # result and hold on the converter) is abandoned at exit, and LeakSanitizer would
    # report it and change the status. The leak check is off; AddressSanitizer still
    # watches the threads running through the main thread's exit.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_child(style):
    return subprocess.run(
        [sys.executable, "-c", SCRIPT, style],
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(
    "style, status, last_line",
    [
        pytest.param("end", 0, None, id="falls-off-the-end"),
        pytest.param("exit", 3, None, id="sys.exit(3)"),
        pytest.param("raise", 1, "RuntimeError: main ends", id="uncaught-exception"),
    ],
)
def test_exit_with_threads_inside_process(style, status, last_line):
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(run_child, [style] * RUNS))
    for proc in runs:
        assert "terminate called" not in proc.stderr, proc.stderr
        assert proc.returncode == status, f"exited with {proc.returncode}\n--- stderr\n{proc.stderr}"
        lines = proc.stderr.strip().splitlines()
        assert (lines[-1] if lines else None) == last_line, proc.stderr
