"""The type stubs match the built module and type checkers read them; the command-line
tool and the examples check strictly. Needs the `checks` extra."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from support import import_or_skip, required_in_ci

# Every line that must be refused carries an ignore comment; both checkers are run
# so that an ignore which is not needed is itself an error.
USAGE = '''\
import array
import mmap
from typing import assert_type

import numpy as np

import sonoweave
from sonoweave import Converter, prewarm, table_count

conv = Converter(48000, 2, 16000, 1)
wide = Converter(in_rate=44100, in_channels=1, out_rate=48000, out_channels=2, out_dtype="f32")
assert_type(conv.process(b"\\0\\0\\0\\0"), bytes)
assert_type(wide.process(data=bytearray(4)), bytes)
conv.process(memoryview(b"\\0\\0\\0\\0")[1:])
conv.process(array.array("B", [0, 0, 0, 0]))
conv.process(mmap.mmap(-1, 4))
conv.process(np.zeros(4, np.uint8))
assert_type(conv.latency_samples, int)
assert_type(conv.reset(), None)
assert_type(prewarm([(48000, 16000), (44100, 48000)]), int)
assert_type(table_count(), int)
assert_type(sonoweave.__version__, str)
assert_type(sonoweave.__all__, list[str])

conv.process("text")  # type: ignore[arg-type]
conv.process()  # type: ignore[call-arg]
Converter(48000, 2, 16000, 1, "float32")  # type: ignore[arg-type]
Converter(48000, 2, 16000)  # type: ignore[call-arg]
prewarm([48000, 16000])  # type: ignore[list-item]
prewarm([(48000, 16000, 1)])  # type: ignore[list-item]
table_count(1)  # type: ignore[call-arg]
conv.latency_samples = 3  # type: ignore[misc]
conv.flush()  # type: ignore[attr-defined]


class Mine(Converter):  # type: ignore[misc]
    pass
'''


@pytest.fixture(scope="module")
def usage(tmp_path_factory):
    path = tmp_path_factory.mktemp("usage") / "usage.py"
    path.write_text(USAGE)
    return path


def run(*args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600)


def test_stubtest_against_the_built_module(tmp_path):
    import_or_skip("mypy")
    r = run("mypy.stubtest", "sonoweave", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_reads_the_stubs(usage):
    import_or_skip("mypy")
    r = run("mypy", "--strict", "--warn-unused-ignores", "--no-incremental", usage.name, cwd=usage.parent)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Success: no issues found in 1 source file" in r.stdout


def test_pyright_reads_the_stubs(usage):
    import_or_skip("pyright")
    config = {"typeCheckingMode": "strict", "reportUnnecessaryTypeIgnoreComment": "error"}
    (usage.parent / "pyrightconfig.json").write_text(json.dumps(config))
    r = run("pyright", "--pythonpath", sys.executable, "--outputjson", usage.name, cwd=usage.parent)
    try:
        report = json.loads(r.stdout)
    except json.JSONDecodeError:
        required_in_ci(f"pyright did not run: {r.stdout[-500:]}{r.stderr[-500:]}")
    assert report["generalDiagnostics"] == [] and r.returncode == 0, r.stdout
    assert report["summary"]["filesAnalyzed"] == 1


ROOT = Path(__file__).resolve().parents[2]


def test_cli_and_examples_check_strictly(tmp_path):
    """The project's own code uses the stubs under its [tool.mypy] and [tool.pyright] settings,
    checked as the running interpreter's version: numpy's stubs may need a newer one than 3.11."""
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    import_or_skip("mypy")
    r = run("mypy", "--python-version", version, "--cache-dir", str(tmp_path), cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
    import_or_skip("pyright")
    r = run("pyright", "--pythonpath", sys.executable, "--pythonversion", version, "--outputjson", cwd=ROOT)
    report = json.loads(r.stdout)
    assert report["generalDiagnostics"] == [], r.stdout
    assert report["summary"]["filesAnalyzed"] >= 6
