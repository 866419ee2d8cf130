import ast
import subprocess
import sys
import textwrap

import pytest


def run_fresh(code, timeout=300):
    """Runs `code` in a new interpreter and returns the value of the last line it
    prints, read as a Python literal (None when it prints nothing). The module's
    process-wide state (the owning interpreter, the table registry) starts empty there."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, (
        f"snippet exited with {proc.returncode}\n--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}"
    )
    lines = proc.stdout.strip().splitlines()
    return ast.literal_eval(lines[-1]) if lines else None


@pytest.fixture
def fresh():
    return run_fresh
