"""sonoweave-convert on a corpus as scraped corpora are: damaged and odd files, links,
reruns, shared output directories, and runs that end badly."""

import json
import os
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import import_or_skip, message_lines
from wavfiles import HeldRun, cli, fmt_chunk, pcm, read_wav, riff

R16K = ["--rate", "16000"]
linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="links, modes, /proc and pipe sizes")


def tone(np, rate, seconds, channels=1):
    """A speech-like signal: a tone swept in level, and noise, so that VBR encoders vary."""
    t = np.arange(int(rate * seconds)) / rate
    x = 0.3 * np.sin(2 * np.pi * 440 * t) * (1 + 0.6 * np.sin(2 * np.pi * 1.3 * t))
    x = x + 0.05 * np.random.default_rng(7).standard_normal(len(t))
    return np.repeat(x[:, None], channels, axis=1).astype(np.float32)


def damaged(data, how):
    if how == "cut":
        return data[: len(data) // 2]
    corrupt = bytearray(data)
    for i in range(len(data) // 3, len(data) // 3 + 4000, 7):
        corrupt[i] ^= 0x5A
    return bytes(corrupt)


def without_xing(data):
    """A VBR MP3 less the frame that states its length: decoders must estimate it."""
    at = data.find(b"Xing")
    assert at > 0
    return data[:at] + b"XXXX" + data[at + 4 :]


def remove_tree(root):
    """shutil.rmtree, without its recursion: the corpus is deeper than Python's limit."""
    folders, order = [str(root)], []
    while folders:
        folder = folders.pop()
        order.append(folder)
        for entry in os.scandir(folder):
            if entry.is_dir(follow_symlinks=False):
                folders.append(entry.path)
            else:
                os.unlink(entry.path)
    for folder in reversed(order):
        os.rmdir(folder)


@pytest.fixture
def out_dir(tmp_path):
    yield tmp_path / "out"
    remove_tree(tmp_path)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """(IN_DIR, {relative path: (status, what the error says)}) for a tree of every kind of
    file a scraped corpus holds. Made once: the encoders take a moment."""
    sf = import_or_skip("soundfile")
    np = import_or_skip("numpy")
    src = tmp_path_factory.mktemp("corpus") / "in"
    src.mkdir()
    x = tone(np, 22050, 3.0)
    expected = {}

    def write(name, status, error=None, **kwargs):
        sf.write(str(src / name), x, 22050, **kwargs)
        expected[name] = (status, error)

    write("flac.flac", "converted", format="FLAC", subtype="PCM_16")
    write("mp3.mp3", "converted", format="MP3")
    write("vorbis.ogg", "converted", format="OGG", subtype="VORBIS")
    write("mulaw.wav", "converted", subtype="ULAW")
    write("alaw.wav", "converted", subtype="ALAW")
    write("ima.wav", "converted", subtype="IMA_ADPCM")
    write("aiff.aiff", "converted", format="AIFF", subtype="PCM_16")
    write("au.au", "converted", format="AU", subtype="PCM_16")
    write("caf.caf", "converted", format="CAF", subtype="PCM_16")
    write("flac_named.wav", "converted", format="FLAC", subtype="PCM_16")
    for name, how, error in [
        ("flac.flac", "cut", "cannot decode after"),
        ("flac.flac", "corrupt", "cannot decode after"),
        ("mp3.mp3", "cut", "audio ends after"),
        ("vorbis.ogg", "cut", "the Ogg stream is cut short"),
    ]:
        bad = f"{how}_{name}"
        (src / bad).write_bytes(damaged((src / name).read_bytes(), how))
        expected[bad] = ("failed", error)
    sf.write(str(src / "vbr.mp3"), tone(np, 22050, 8.0), 22050, format="MP3", bitrate_mode="VARIABLE")
    (src / "vbr.mp3").write_bytes(without_xing((src / "vbr.mp3").read_bytes()))
    expected["vbr.mp3"] = ("failed", "its length is misjudged")
    os.symlink(src / "gone" / "x.wav", src / "dangling.wav")  # storage that is not mounted
    expected["dangling.wav"] = ("failed", "which does not exist")
    (src / "notes.txt").write_text("a transcript")
    deep = src
    for _ in range(1100):  # deeper than Python's recursion limit
        deep = deep / "d"
        deep.mkdir()
    (deep / "deep.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    expected[str(Path(*["d"] * 1100, "deep.wav"))] = ("converted", None)
    yield src, expected
    remove_tree(src)


def report_of(text):
    return {r["path"]: r for r in map(json.loads, text.splitlines())}


def assert_no_traceback(stderr):
    lines = message_lines(stderr)
    assert all(line.startswith("sonoweave-convert: ") for line in lines), stderr.decode()


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_every_file_of_a_damaged_corpus_gets_a_record_and_one_line(corpus, out_dir, tmp_path, jobs):
    src, expected = corpus
    out = out_dir
    r = cli(src, out, *R16K, "--jobs", jobs, "--report", "-")
    assert r.returncode == 1
    assert_no_traceback(r.stderr)
    report = report_of(r.stdout)
    assert {p: rec["status"] for p, rec in report.items()} == {p: s for p, (s, _) in expected.items()}
    errors = [line for line in message_lines(r.stderr) if ": error: " in line]
    assert len(errors) == sum(s == "failed" for s, _ in expected.values())
    for path, (status, error) in expected.items():
        if error is not None:
            assert error in report[path]["error"], report[path]
            assert report[path]["error"].startswith(str(src / path)), report[path]
    assert message_lines(r.stderr)[-1].endswith("; ignored: 1 .txt")
    # What converted is what a run on that file alone makes; what failed left nothing.
    for path, (status, _) in expected.items():
        output = out / report[path]["output"]
        assert output.exists() == (status == "converted"), path
    for path in ("mulaw.wav", "flac_named.wav", "aiff.aiff", "mp3.mp3"):
        assert cli(src / path, tmp_path / "alone.wav", *R16K).returncode == 0
        assert (out / report[path]["output"]).read_bytes() == (tmp_path / "alone.wav").read_bytes(), path


def test_each_damaged_file_alone_is_one_line_and_allow_truncated_keeps_what_decodes(corpus, out_dir, tmp_path):
    src, expected = corpus
    for path, (status, error) in expected.items():
        if status == "converted":
            continue
        r = cli(src / path, tmp_path / "out.wav", *R16K)
        assert r.returncode == 1, path
        assert_no_traceback(r.stderr)
        *warnings, line = message_lines(r.stderr)  # a decoder's own notes come first, named
        if path == "dangling.wav":
            assert line == f"sonoweave-convert: error: cannot open {src / path}: No such file or directory"
            continue
        assert error in line and line.startswith(f"sonoweave-convert: error: {src / path}: "), line
        assert all(w.startswith(f"sonoweave-convert: warning: {src / path}: decoder: ") for w in warnings)
    out = out_dir
    r = cli(src, out, *R16K, "--allow-truncated", "--report", "-")
    assert_no_traceback(r.stderr)
    report = report_of(r.stdout)
    for path, (status, error) in expected.items():
        if path == "dangling.wav":
            assert report[path]["status"] == "failed"
        else:
            assert report[path]["status"] == "converted", report[path]
        if status == "failed" and path != "dangling.wav":
            assert any(error in w for w in report[path]["warnings"]), report[path]
            assert read_wav(out / report[path]["output"]).data  # the part that decoded


def test_outputs_a_tool_cannot_write_are_refused(tmp_path):
    src = tmp_path / "in.wav"
    src.write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    for name in ("out.mp3", "out.OGG", "out.opus"):
        r = cli(src, tmp_path / name, *R16K)
        assert r.returncode == 1 and b"this tool writes WAV and FLAC" in r.stderr
        assert not (tmp_path / name).exists()


class TestResume:
    @pytest.fixture
    def converted(self, tmp_path):
        src, out = tmp_path / "in", tmp_path / "out"
        src.mkdir()
        for name in ("a.wav", "b.wav"):
            (src / name).write_bytes(riff(fmt_chunk(2, 44100), pcm(4410, 2)))
        assert cli(src, out, *R16K).returncode == 0
        return src, out

    def statuses(self, *args):
        r = cli(*args, "--report", "-")
        assert r.returncode == 0, r.stderr
        return {p: rec["status"] for p, rec in report_of(r.stdout).items()}

    @pytest.mark.parametrize(
        "args",
        [["--rate", "8000"], [*R16K, "--channels", "2"], [*R16K, "--dtype", "f32"], [*R16K, "--channel", "2"]],
    )
    def test_another_format_converts_again(self, converted, args):
        src, out = converted
        assert self.statuses(src, out, *args) == {"a.wav": "converted", "b.wav": "converted"}
        assert self.statuses(src, out, *args) == {"a.wav": "skipped", "b.wav": "skipped"}

    def test_another_container_converts_again(self, converted):
        import_or_skip("soundfile")
        src, out = converted
        (out / "a.flac").write_bytes((out / "a.wav").read_bytes())  # a WAV under a FLAC's name
        os.utime(out / "a.flac", ns=((src / "a.wav").stat().st_atime_ns, (src / "a.wav").stat().st_mtime_ns))
        assert self.statuses(src, out, *R16K, "--format", "flac") == {"a.wav": "converted", "b.wav": "converted"}
        whole = (out / "a.flac").read_bytes()
        (out / "a.flac").write_bytes(whole[:2000])  # a FLAC cut short keeps its STREAMINFO
        os.utime(out / "a.flac", ns=((src / "a.wav").stat().st_atime_ns, (src / "a.wav").stat().st_mtime_ns))
        assert self.statuses(src, out, *R16K, "--format", "flac") == {"a.wav": "converted", "b.wav": "skipped"}
        assert (out / "a.flac").read_bytes() == whole

    def test_an_input_of_another_time_converts_again(self, converted):
        src, out = converted
        before = (src / "a.wav").stat()
        older = before.st_mtime_ns - 10**10
        (src / "a.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1, seed=2)))
        os.utime(src / "a.wav", ns=(older, older))  # as cp -p, rsync -t or tar x leave it
        assert self.statuses(src, out, *R16K) == {"a.wav": "converted", "b.wav": "skipped"}
        assert read_wav(out / "a.wav").rate == 16000 and len(read_wav(out / "a.wav").data) == 2 * 1600

    def test_a_stub_or_cut_output_converts_again(self, converted):
        src, out = converted
        whole = (out / "a.wav").read_bytes()
        stub = riff(fmt_chunk(1, 16000), b"")  # a whole WAV of nothing, made by another tool
        (out / "a.wav").write_bytes(stub)
        (out / "b.wav").write_bytes(whole[: len(whole) // 2])
        t = (src / "b.wav").stat().st_mtime_ns
        os.utime(out / "b.wav", ns=(t, t))
        assert self.statuses(src, out, *R16K) == {"a.wav": "converted", "b.wav": "converted"}
        assert (out / "a.wav").read_bytes() == whole

    def test_an_input_changed_while_it_converts_fails(self, tmp_path, monkeypatch):
        from sonoweave_io import Settings, tree
        from sonoweave_io.outputs import OutputDir
        src, out = tmp_path / "in", tmp_path / "out"
        src.mkdir()
        out.mkdir()
        (src / "a.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
        real = tree.convert_file

        def touched_first(*args, **kwargs):
            later = (src / "a.wav").stat().st_mtime_ns + 10**9
            os.utime(src / "a.wav", ns=(later, later))  # as a writer still at work would
            return real(*args, **kwargs)

        monkeypatch.setattr(tree, "convert_file", touched_first)
        job = tree.Job(str(src), str(out), Settings(rate=16000))
        task = tree.Task("a.wav", "a.wav", 1644, "0123456789ab")
        record = tree.convert_task(job, task, OutputDir(str(out)))
        assert record.status == "failed"
        assert record.error == f"{src / 'a.wav'} changed while it was converted; its output was not written"
        assert list(out.iterdir()) == []


@linux_only
def test_links_planted_in_a_shared_output_directory_are_never_followed(tmp_path):
    src, out, victim = tmp_path / "in", tmp_path / "out", tmp_path / "victim"
    for name in ("x.wav", "sub/y.wav", "sub/deeper/z.wav"):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    victim.mkdir()
    (victim / "secret").write_bytes(b"root's own")
    out.mkdir()
    os.chmod(out, 0o777)  # writable by others, not sticky
    os.symlink(victim / "secret", out / "x.wav")
    os.symlink(victim, out / "sub")
    r = cli(src, out, *R16K, "--report", "-")
    assert r.returncode == 1
    report = report_of(r.stdout)
    assert report["x.wav"]["status"] == "converted"
    assert not (out / "x.wav").is_symlink() and read_wav(out / "x.wav").rate == 16000  # the link replaced
    for path in ("sub/y.wav", "sub/deeper/z.wav"):
        assert report[path]["error"] == f"cannot make {out / 'sub'}: it is a link, which is not followed in OUT_DIR"
    assert (victim / "secret").read_bytes() == b"root's own"
    assert sorted(p.name for p in victim.iterdir()) == ["secret"]


def test_an_input_tree_inside_the_output_tree_is_refused(tmp_path):
    src = tmp_path / "data" / "in"
    src.mkdir(parents=True)
    (src / "a.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    r = cli(src, tmp_path / "data", *R16K)
    assert (r.returncode, message_lines(r.stderr)) == (
        1,
        [f"sonoweave-convert: error: {src} is inside {tmp_path / 'data'}: the outputs could replace the inputs"],
    )
    assert sorted(p.name for p in (tmp_path / "data").iterdir()) == ["in"]


@linux_only
@pytest.mark.parametrize("tree", [False, True])
def test_an_output_is_no_more_readable_than_its_input(tmp_path, tree):
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    os.chmod(src / "a.wav", 0o640)
    r = cli(src if tree else src / "a.wav", tmp_path / "out" if tree else tmp_path / "a.wav", *R16K)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out" / "a.wav" if tree else tmp_path / "a.wav"
    assert stat.S_IMODE(out.stat().st_mode) & 0o007 == 0


def held_run(tmp_path, **popen):
    """A tree run of 60 files held mid-way by its report (HeldRun), started."""
    held = HeldRun()
    src = tmp_path / "in"
    src.mkdir()
    for i in range(60):
        (src / f"{'x' * 150}{i:02d}.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    held.start(src, tmp_path / "out", *R16K, "--jobs", "2", stderr=subprocess.PIPE, **popen)
    return held


@linux_only
def test_workers_end_with_a_parent_killed_by_sigkill(tmp_path):
    with held_run(tmp_path) as held:
        run = held.run
        assert json.loads(held.line())["status"] == "converted"
        workers = [int(p) for p in Path(f"/proc/{run.pid}/task/{run.pid}/children").read_text().split()]
        assert len(workers) == 2
        run.kill()
        run.wait()

        def alive(pid):
            try:
                return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
            except FileNotFoundError:
                return False

        deadline = time.monotonic() + 120
        while any(map(alive, workers)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any(map(alive, workers))
        held.rest()  # and no worker holds the report's pipe open: it ends
    assert run.stderr.read() is not None


@linux_only
def test_a_hangup_under_nohup_fails_nothing(tmp_path):
    def as_nohup():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    with held_run(tmp_path, preexec_fn=as_nohup) as held:
        run = held.run
        assert json.loads(held.line())["status"] == "converted"
        os.killpg(run.pid, signal.SIGHUP)  # the terminal went away: the whole group gets it
        records = [json.loads(line) for line in held.rest()]
        _, err = run.communicate(timeout=120)
    assert run.returncode == 0, err
    assert len(records) == 59 and {r["status"] for r in records} == {"converted"}


def test_channel_takes_one_side_of_a_call(tmp_path):
    np = import_or_skip("numpy")
    agent, caller = pcm(8000, 1, seed=1), pcm(8000, 1, seed=2)
    both = np.stack([np.frombuffer(agent, "<i2"), np.frombuffer(caller, "<i2")], axis=1).tobytes()
    src = tmp_path / "in"
    src.mkdir()
    (src / "call.wav").write_bytes(riff(fmt_chunk(2, 8000), both))
    (src / "mono.wav").write_bytes(riff(fmt_chunk(1, 8000), caller))
    (tmp_path / "caller.wav").write_bytes(riff(fmt_chunk(1, 8000), caller))
    assert cli(tmp_path / "caller.wav", tmp_path / "expected.wav", *R16K).returncode == 0
    assert cli(src / "call.wav", tmp_path / "side.wav", *R16K, "--channel", "2").returncode == 0
    assert (tmp_path / "side.wav").read_bytes() == (tmp_path / "expected.wav").read_bytes()
    r = cli(src, tmp_path / "out", *R16K, "--channel", "2", "--report", "-")
    assert r.returncode == 1
    report = report_of(r.stdout)
    assert report["call.wav"]["status"] == "converted"
    assert (tmp_path / "out" / "call.wav").read_bytes() == (tmp_path / "expected.wav").read_bytes()
    assert report["mono.wav"]["error"] == f"{src / 'mono.wav'}: has 1 channel; there is no channel 2 to take"
    r = cli(src / "mono.wav", tmp_path / "x.wav", *R16K, "--channel", "2")
    assert (r.returncode, message_lines(r.stderr)) == (
        1,
        [f"sonoweave-convert: error: {src / 'mono.wav'}: has 1 channel; there is no channel 2 to take"],
    )


def test_a_long_run_at_many_rates_stays_within_the_table_budget(tmp_path):
    # Each of these rates needs a table of its own, and the budget holds one: a worker
    # that kept every table would fail from the second file on.
    src = tmp_path / "in"
    src.mkdir()
    rates = [48001, 48002, 48003, 48004]
    for rate in rates:
        (src / f"{rate}.wav").write_bytes(riff(fmt_chunk(1, rate), pcm(4800, 1)))
    r = cli(src, tmp_path / "out", *R16K, "--jobs", "1", "--report", "-", env={"SONOWEAVE_TABLE_BUDGET_MB": "16"})
    assert r.returncode == 0, r.stderr
    assert {rec["status"] for rec in report_of(r.stdout).values()} == {"converted"}
    for rate in rates:
        assert cli(src / f"{rate}.wav", tmp_path / "alone.wav", *R16K).returncode == 0
        assert (tmp_path / "out" / f"{rate}.wav").read_bytes() == (tmp_path / "alone.wav").read_bytes()
