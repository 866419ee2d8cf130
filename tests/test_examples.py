"""The examples, the README's code and the scripts that make the committed files all still run."""

import array
import importlib.util
import os
import re
import subprocess
import sys
import wave
from pathlib import Path

import pytest

from support import SANITIZED, import_or_skip, required_in_ci

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def run(*args, cwd=ROOT):
    r = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize(
    "script, args, expected",
    [
        ("stream_asyncio.py", [], r"384000 bytes in \d+ packets -> 32000 samples at 16 kHz, identical to one call"),
        (
            "thread_pool.py",
            ["6", "3"],
            r"6 streams of 3 s, identical on \d+ threads and on one.*\n"
            r"one thread \d+ ms, \d+ threads \d+ ms: \d+\.\d\dx \(best of \d+ runs each\)",
        ),
        ("prefork_server.py", [], r"48000 -> 22050: 44100 samples, worker holds 5 tables\nparent: still 4 tables"),
        ("numpy_interop.py", [], r"noise and distortion \d+ dB below the tone"),
        ("ending_a_stream.py", [], r"4410 frames at 44100 Hz -> 1600 at 16000 Hz, at most [01] off the tone"),
    ],
)
def test_example(script, args, expected):
    if script == "numpy_interop.py":
        import_or_skip("numpy")
    if script == "prefork_server.py" and not hasattr(os, "fork"):
        pytest.skip("forks")
    assert re.search(expected, run(EXAMPLES / script, *args))


def wav(path):
    """(channels, sample width, rate, samples as one list of ints, interleaved)."""
    with wave.open(str(path), "rb") as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return (*params, data.tolist())


def test_sample_is_what_its_script_makes(tmp_path):
    # The script goes through the platform's libm (exp, cos, sin), whose last bits may
    # differ: the sample is compared by content, to within a few steps of 16 bits.
    channels, width, rate, committed = wav(EXAMPLES / "speech.wav")
    assert (channels, width, rate, len(committed)) == (2, 2, 48000, 2 * 96000)
    left, right = committed[0::2], committed[1::2]
    assert max(map(abs, left)) == round(10 ** (-3 / 20) * 32767)  # peak at -3 dBFS
    assert all(abs(r - 0.75 * x) <= 1 for x, r in zip(left, right))  # right is the left at 3/4
    run(EXAMPLES / "make_speech.py", tmp_path / "speech.wav")
    *params, made = wav(tmp_path / "speech.wav")
    assert params == [channels, width, rate] and len(made) == len(committed)
    assert max(abs(a - b) for a, b in zip(made, committed)) <= 2


def python_blocks(markdown):
    return re.findall(r"^```python\n(.*?)^```", markdown, flags=re.S | re.M)


@pytest.mark.parametrize("index", range(len(python_blocks((ROOT / "README.md").read_text()))))
def test_readme_code(tmp_path, index):
    code = python_blocks((ROOT / "README.md").read_text())[index]
    if re.search(r"^import numpy", code, flags=re.M):
        import_or_skip("numpy")
    (tmp_path / "block.py").write_text(code)
    run(tmp_path / "block.py")


def compressed_inputs(directory):
    """A FLAC and an MP3 file in `directory`, when soundfile is there to write them; their names."""
    try:
        import numpy as np
        import soundfile
    except (ImportError, OSError):
        return []
    from test_cli import pcm

    made = {"b.flac": (8000, "FLAC", "PCM_16"), "m.mp3": (22050, "MP3", "MPEG_LAYER_III")}
    for name, (rate, container, subtype) in made.items():
        frames = np.frombuffer(pcm(rate // 4, 1, seed=2), "<i2")
        soundfile.write(str(directory / name), frames, rate, format=container, subtype=subtype)
    return list(made)


def test_ray_dataset_converts_a_tree_as_the_command_does(tmp_path):
    # One test only, in one run of the suite: a local Ray instance takes seconds to start,
    # and Ray's own processes run nothing that a kernel target or a sanitizer would check.
    if SANITIZED or os.environ.get("SONOWEAVE_KERNEL"):
        pytest.skip("runs once, in the plain run of the suite")
    if importlib.util.find_spec("ray") is None:
        # CI installs Ray for its own interpreter only, not in the wheel's and sdist's venvs.
        if os.environ.get("SONOWEAVE_CI_RAY_PYTHON") != sys.executable:
            pytest.skip("needs Ray: pip install 'ray[data]'")
        required_in_ci("needs Ray: pip install 'ray[data]'")
    import json

    from test_cli import chunk, fmt_chunk, pcm, riff

    src = tmp_path / "in"
    for name, rate, channels in [("a.wav", 44100, 2), ("d/b.wav", 8000, 1), ("d/e/c.wav", 48000, 1)]:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(riff(fmt_chunk(channels, rate), pcm(rate // 4, channels)))
    compressed = compressed_inputs(src / "d" / "e")
    (src / "d" / "broken.wav").write_bytes(b"not audio at all\n" * 4)
    big_list = chunk(b"LIST", b"INFO" + chunk(b"ICMT", b"x" * (1 << 20)))  # dropped, with a warning
    (src / "tagged.wav").write_bytes(riff(fmt_chunk(1, 22050), pcm(5000, 1), before=big_list))
    for name in ("notes.txt", "d/README", "d/e/cover.JPG", "d/e/list.txt", ".hidden.txt"):
        (src / name).write_text("not audio\n")

    def convert(*args):
        return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=300)

    r = convert(EXAMPLES / "ray_dataset.py", src, tmp_path / "ray", "--actors", "2", "--report", tmp_path / "ray.jsonl")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "deprecat" not in r.stderr.lower(), r.stderr  # the actor pool is asked for as this Ray wants
    cli = convert("-m", "sonoweave_cli", src, tmp_path / "cli", "--rate", "16000", "--report", tmp_path / "cli.jsonl")
    assert cli.returncode == 1, cli.stderr

    # Every file the command converts, the example converts to the same bytes, and each
    # row says what the command's report says of that file: frames, status, error.
    outputs = sorted(p.relative_to(tmp_path / "cli") for p in (tmp_path / "cli").rglob("*") if p.is_file())
    assert outputs == sorted(p.relative_to(tmp_path / "ray") for p in (tmp_path / "ray").rglob("*") if p.is_file())
    expected = {"a.wav", "d/b.wav", "d/e/c.wav", "tagged.wav", *(f"d/e/{Path(n).stem}.wav" for n in compressed)}
    assert {p.as_posix() for p in outputs} == expected
    for name in outputs:
        assert (tmp_path / "ray" / name).read_bytes() == (tmp_path / "cli" / name).read_bytes(), name

    def report(name):
        return sorted(map(json.loads, (tmp_path / name).read_text().splitlines()), key=lambda row: row["path"])

    rows = report("ray.jsonl")
    assert rows == report("cli.jsonl")
    failed = [row for row in rows if row["status"] != "converted"]
    assert [(row["path"], row["status"]) for row in failed] == [("d/broken.wav", "failed")]

    warned = [row for row in rows if row.get("warnings")]
    assert [row["path"] for row in warned] == ["tagged.wav"]

    *messages, counts, ignored = r.stdout.splitlines()[-4:]
    assert messages == [f"warning: {warned[0]['warnings'][0]}", f"failed: d/broken.wav: {failed[0]['error']}"]
    assert failed[0]["error"].startswith(f"{src / 'd' / 'broken.wav'}: ") and "\n" not in failed[0]["error"]
    seconds = sum(row["seconds"] or 0 for row in rows)
    assert counts == (
        f"{len(rows)} files: {len(rows) - 1} converted, 0 skipped (output up to date), 1 failed; "
        f"{seconds:.2f} s of audio into {tmp_path / 'ray'}"
    )
    # Every other file is counted, named by its suffix (a hidden one as hidden, not as .txt).
    prefix = "not audio, ignored: "
    assert ignored.startswith(prefix), ignored
    named = dict(reversed(item.split(" ", 1)) for item in ignored[len(prefix) :].split(", "))
    assert named[".txt"] == "2" and named[".jpg"] == "1" and sum(map(int, named.values())) == 5, ignored
