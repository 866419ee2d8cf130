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


# The README and the pages of docs/ written by hand; scripts write docs/benchmarks*.md.
DOC_PAGES = ["README.md"] + sorted(
    f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md") if not p.name.startswith("benchmarks")
)
DOC_BLOCKS = [
    (page, index)
    for page in DOC_PAGES
    for index in range(len(python_blocks((ROOT / page).read_text(encoding="utf-8"))))
]


@pytest.mark.parametrize("page, index", DOC_BLOCKS, ids=[f"{page}:{index}" for page, index in DOC_BLOCKS])
def test_readme_code(tmp_path, page, index):
    # Each block runs as a script from the repository root, as a reader would run it.
    code = python_blocks((ROOT / page).read_text(encoding="utf-8"))[index]
    if re.search(r"^(import|from) numpy", code, flags=re.M):
        import_or_skip("numpy")
    if re.search(r"^(import|from) soundfile|\.flac\b", code, flags=re.M):
        import_or_skip("soundfile")  # FLAC is read and written through it
    (tmp_path / "block.py").write_text(code, encoding="utf-8")
    run(tmp_path / "block.py")


def test_readme_installs_the_test_extra_by_name():
    # The README's test line adds the test extra's packages by name: `pip install ".[test]"`
    # after `pip install .` would build the extension again. The two lists must agree.
    import tomllib

    extra = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["optional-dependencies"]
    wanted = {re.match(r"[A-Za-z0-9._-]+", req).group().lower() for req in extra["test"]}
    line = re.search(r"^pip install ([^.\n]+) && python -m pytest$", (ROOT / "README.md").read_text(encoding="utf-8"), re.M)
    assert line, "the README's test line"
    assert set(line.group(1).split()) == wanted


def compressed_inputs(directory):
    """A FLAC and an MP3 file in `directory`, when soundfile is there to write them; their names."""
    try:
        import numpy as np
        import soundfile
    except (ImportError, OSError):
        return []
    from wavfiles import pcm

    made = {"b.flac": (8000, "FLAC", "PCM_16"), "m.mp3": (22050, "MP3", "MPEG_LAYER_III")}
    for name, (rate, container, subtype) in made.items():
        frames = np.frombuffer(pcm(rate // 4, 1, seed=2), "<i2")
        soundfile.write(str(directory / name), frames, rate, format=container, subtype=subtype)
    return list(made)


def once_with(module, ci_variable, reason):
    """Skips a test of an example that needs `module` but for the plain run of the suite
    (no kernel target forced, no sanitizer). CI installs the module for its own interpreter
    only, named by `ci_variable`, not in the wheel's and sdist's venvs: there a missing one
    fails."""
    if SANITIZED or os.environ.get("SONOWEAVE_KERNEL"):
        pytest.skip("runs once, in the plain run of the suite")
    if importlib.util.find_spec(module) is None:
        if os.environ.get(ci_variable) != sys.executable:
            pytest.skip(reason)
        required_in_ci(reason)


def test_ray_dataset_converts_a_tree_as_the_command_does(tmp_path):
    # One test only, in one run of the suite: a local Ray instance takes seconds to start,
    # and Ray's own processes run nothing that a kernel target or a sanitizer would check.
    once_with("ray", "SONOWEAVE_CI_RAY_PYTHON", "needs Ray: pip install 'ray[data]'")
    import json

    from wavfiles import chunk, fmt_chunk, pcm, riff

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
    cli = convert("-m", "sonoweave_io", src, tmp_path / "cli", "--rate", "16000", "--report", tmp_path / "cli.jsonl")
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


def test_hf_datasets_converts_columns_as_the_command_does(tmp_path, monkeypatch):
    # Like the Ray test: once, in the plain run of the suite, where CI installs datasets.
    once_with("datasets", "SONOWEAVE_CI_DATASETS_PYTHON", "needs datasets: pip install datasets")
    import datasets
    import numpy as np

    from wavfiles import cli, fmt_chunk, pcm, read_wav, riff

    # Imported by its module name, which the map's processes look the function up by.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import hf_datasets

    files = tmp_path / "files"
    (files / "d").mkdir(parents=True)
    paths = []
    for name, rate, channels in [("a.wav", 44100, 2), ("b.wav", 8000, 1), ("broken.wav", 0, 0),
                                 ("c.wav", 22050, 3), ("d/e.wav", 16000, 1), ("d/f.wav", 48000, 1)]:
        path = files / name
        path.write_bytes(riff(fmt_chunk(channels, rate), pcm(rate // 5, channels)) if rate else b"not audio\n" * 4)
        paths.append(str(path))
    (files / "notes.txt").write_text("not audio\n")
    (files / ".hidden.wav").write_bytes((files / "b.wav").read_bytes())

    rng = np.random.default_rng(3)

    def floats(*shape):
        return rng.uniform(-1, 1, shape).astype(np.float32)

    # Rounding, clipping and NaN as a float WAV's: a tie either way, beyond full scale, NaN.
    edges = np.array([0.5 / 32768, 1.5 / 32768, -2.5 / 32768, 1.0, 1.5, -1.0, -2.0, np.nan], np.float32)
    # Rows 0 to 2 go to one process and 3 to 5 to the other: a rate and channel count
    # twice in one process reuses that process's Stream for the second row, and the same
    # rate with another channel count must not.
    mono = [
        (floats(9000), 44100),
        (np.concatenate([floats(500), edges, floats(500)]), 8000),
        (floats(7000), 44100),
        (floats(1000), 767999),  # a ratio the converter refuses
        (floats(3000), 16000),
        (floats(0), 44100),
    ]
    multi = [
        (floats(9600, 2), 48000),
        (floats(4000, 1), 48000),
        (floats(5000, 2), 48000),
        (floats(2, 5000), 48000),  # (channels, frames): refused
        (floats(3000, 3), 11025),
        (floats(4410, 2), 44100),
    ]

    def column(rows):
        return [{"array": array, "sampling_rate": rate} for array, rate in rows]

    dataset = datasets.Dataset.from_dict({"path": paths, "mono": column(mono), "multi": column(multi)})
    for name in ("path", "mono", "multi"):
        dataset = hf_datasets.convert_column(dataset, name, 16000, num_proc=2, error=f"{name}_error")
    rows = dataset.to_list()

    def command(source):
        out = tmp_path / "cli.wav"
        r = cli(source, out, "--rate", "16000")
        return r, (read_wav(out).data if r.returncode == 0 else None)

    def samples(row, name):
        audio = row[f"{name}_16000"]
        assert audio["sampling_rate"] == 16000
        scaled = np.asarray(audio["array"], np.float32) * 32768  # exact: the int16 again
        return scaled.astype("<i2").tobytes()

    errors = {}
    for i, row in enumerate(rows):
        r, data = command(row["path"])
        if data is None:
            errors["path", i] = row["path_error"]
            assert row["path_16000"] is None
            assert r.stderr.decode() == f"sonoweave-convert: error: {row['path_error']}\n"
        else:
            assert row["path_error"] is None and samples(row, "path") == data, (i, row["path"])
        for name, arrays in (("mono", mono), ("multi", multi)):
            array, rate = arrays[i]
            if row[f"{name}_error"] is not None:
                errors[name, i] = row[f"{name}_error"]
                assert row[f"{name}_16000"] is None
                continue
            source = tmp_path / "float.wav"
            channels = 1 if array.ndim == 1 else array.shape[1]
            source.write_bytes(riff(fmt_chunk(channels, rate, tag=3, bits=32), array.astype("<f4").tobytes()))
            r, data = command(source)
            assert r.returncode == 0, r.stderr
            assert samples(row, name) == data, (name, i)
    assert sorted(errors) == [("mono", 3), ("multi", 3), ("path", 2)]
    assert all("\n" not in message for message in errors.values())
    assert errors["path", 2].startswith(f"{paths[2]}: ")
    assert "767999" in errors["mono", 3] and "more channels than frames" in errors["multi", 3]

    # The command line: the folder's audio files (not the text, not the hidden one), a
    # line for the failure, the counts; saved, the same rows as the map above.
    r = subprocess.run(
        [sys.executable, EXAMPLES / "hf_datasets.py", files, "--num-proc", "2", "--save", tmp_path / "saved"],
        capture_output=True, text=True, timeout=300,
    )
    assert r.returncode == 1, r.stdout + r.stderr
    frames = sum(len(row["path_16000"]["array"]) for row in rows if row["path_16000"])
    assert r.stdout.splitlines() == [
        f"failed: {errors['path', 2]}",
        f"6 files: 5 converted, 1 failed; {frames / 16000:.2f} s of audio at 16000 Hz; saved to {tmp_path / 'saved'}",
    ]
    saved = datasets.load_from_disk(str(tmp_path / "saved")).to_list()
    assert saved == [{"path": row["path"], "audio": row["path_16000"], "error": row["path_error"]} for row in rows]
