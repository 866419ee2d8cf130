"""sonoweave-convert IN_DIR OUT_DIR: a tree converted file by file in worker processes."""

import json
import os
import random
import signal
import sys
import time
from pathlib import Path

import pytest

from sonoweave_io.tree import shard_of
from sonoweave_io.workers import TASKS_PER_WORKER
from support import import_or_skip, message_lines
from wavfiles import HeldRun, cli, fmt_chunk, riff

R16K = ["--rate", "16000"]
posix_only = pytest.mark.skipif(sys.platform == "win32", reason="symlinks, signals and process groups")


def wav_file(path, rate, channels, seconds, seed=1):
    """A 16-bit WAV of noise: 0.1 s of random samples, repeated (made fast enough for the
    many seconds the interruption tests need, under the sanitizers too)."""
    frame = 2 * channels
    size = int(rate * seconds) * frame
    block = random.Random(seed).randbytes(max(frame, rate // 10 * frame))
    data = (block * (size // len(block) + 1))[:size]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(riff(fmt_chunk(channels, rate), data))


class AnyLine(str):
    """A line of standard error known by its start: equal to every line that begins so."""

    def __eq__(self, other):
        return isinstance(other, str) and other.startswith(self)

    __hash__ = str.__hash__


def files_under(root):
    return sorted(p.relative_to(root).as_posix() for p in Path(root).rglob("*") if p.is_file() or p.is_symlink())


def report_of(path):
    return {r["path"]: r for r in map(json.loads, Path(path).read_text().splitlines())}


@pytest.fixture
def tree(tmp_path):
    """A tree with nested folders, several formats and rates, a broken file, two inputs
    with one output, and what the walk passes over: a hidden file and folder, a text
    file and (on POSIX) a link back up the tree."""
    src = tmp_path / "in"
    wav_file(src / "a.wav", 44100, 2, 0.5)
    wav_file(src / "sub" / "b.wav", 8000, 1, 0.3, seed=2)
    wav_file(src / "sub" / "deep" / "c.wav", 48000, 2, 0.4, seed=3)
    wav_file(src / "sub" / "deep" / "e.wave", 22050, 1, 0.2, seed=4)
    wav_file(src / "sub" / "dup.WAV", 16000, 1, 0.1, seed=5)  # first in name order: it wins
    wav_file(src / "sub" / "dup.wav", 16000, 1, 0.1, seed=6)
    (src / "sub" / "broken.wav").write_bytes(b"not audio at all")
    (src / "notes.txt").write_text("not audio")
    wav_file(src / ".hidden.wav", 16000, 1, 0.1)
    wav_file(src / ".cache" / "f.wav", 16000, 1, 0.1)
    if sys.platform != "win32":
        os.symlink("..", src / "sub" / "up")
        os.symlink("a.wav", src / "link.wav")
    return src


CONVERTED = ["a.wav", "link.wav", "sub/b.wav", "sub/deep/c.wav", "sub/deep/e.wav", "sub/dup.wav"]


@posix_only
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_tree_converts_each_file_as_a_run_on_it_alone(tree, tmp_path, jobs):
    out = tmp_path / "out"
    r = cli(tree, out, *R16K, "--jobs", jobs, "--report", tmp_path / "report.jsonl")
    assert r.returncode == 1, r.stderr
    # On a pipe, standard error has the failures, one line each naming the file, then the summary.
    *errors, summary = message_lines(r.stderr)
    assert sorted(errors) == [
        f"sonoweave-convert: error: {tree}/sub/broken.wav: not a WAV file (no RIFF/WAVE header)",
        f"sonoweave-convert: error: {tree}/sub/dup.wav: its output sub/dup.wav is that of sub/dup.WAV too",
    ]
    ignored = "ignored: 2 hidden, 1 .txt, 1 links to folders" if sys.platform != "win32" else "ignored: 2 hidden, 1 .txt"
    assert summary.startswith("sonoweave-convert: 8 files: 6 converted, 0 skipped (up to date), 2 failed;")
    assert summary.endswith(ignored), summary
    assert r.stdout == b""
    assert files_under(out) == CONVERTED  # no temporary file, nothing hidden, no loop
    report = report_of(tmp_path / "report.jsonl")
    assert {p: r["status"] for p, r in report.items()} == {
        "a.wav": "converted",
        "link.wav": "converted",
        "sub/b.wav": "converted",
        "sub/broken.wav": "failed",
        "sub/deep/c.wav": "converted",
        "sub/deep/e.wave": "converted",
        "sub/dup.WAV": "converted",
        "sub/dup.wav": "failed",
    }
    assert report["sub/b.wav"]["frames"] == 4800 and report["sub/b.wav"]["seconds"] == 0.3
    assert report["sub/broken.wav"]["error"].endswith("not a WAV file (no RIFF/WAVE header)")
    assert report["sub/deep/e.wave"]["output"] == "sub/deep/e.wav"
    for source, output in [
        ("a.wav", "a.wav"),
        ("link.wav", "link.wav"),
        ("sub/b.wav", "sub/b.wav"),
        ("sub/deep/c.wav", "sub/deep/c.wav"),
        ("sub/deep/e.wave", "sub/deep/e.wav"),
        ("sub/dup.WAV", "sub/dup.wav"),
    ]:
        alone = tmp_path / "alone.wav"
        assert cli(tree / source, alone, *R16K).returncode == 0
        assert (out / output).read_bytes() == alone.read_bytes(), source


def test_report_progress_and_skipping(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    for name in ("x.wav", "d/y.wav", "d/z.wav"):
        wav_file(src / name, 32000, 2, 0.25)
    first = cli(src, out, *R16K, "--report", "-", "--progress")
    assert first.returncode == 0, first.stderr
    assert sorted(json.loads(line)["status"] for line in first.stdout.splitlines()) == ["converted"] * 3
    assert "3 files: 3 converted, 0 skipped" in first.stderr.decode()
    for name in ("x.wav", "d/y.wav", "d/z.wav"):  # outputs carry their input's time, for the resume
        assert (out / name).stat().st_mtime_ns == (src / name).stat().st_mtime_ns

    # Up to date: skipped, and said. Then an input of another time, and an output cut short
    # (as a power failure may leave one), are converted again.
    again = cli(src, out, *R16K, "--progress")
    assert "3 files: 0 converted, 3 skipped" in again.stderr.decode(), again.stderr
    later = time.time() + 5
    os.utime(src / "d" / "y.wav", (later, later))
    whole = (out / "x.wav").read_bytes()
    (out / "x.wav").write_bytes(whole[:100])
    r = cli(src, out, *R16K, "--report", "-")
    assert message_lines(r.stderr) == [  # a pipe and no --progress: the summary alone
        AnyLine("sonoweave-convert: 3 files: 2 converted, 1 skipped (up to date), 0 failed;")
    ]
    assert {json.loads(line)["path"]: json.loads(line)["status"] for line in r.stdout.splitlines()} == {
        "x.wav": "converted",
        "d/y.wav": "converted",
        "d/z.wav": "skipped",
    }
    assert (out / "x.wav").read_bytes() == whole
    forced = cli(src, out, *R16K, "--force", "--progress")
    assert "3 files: 3 converted, 0 skipped" in forced.stderr.decode()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a pipe shrunk by F_SETPIPE_SZ")
@pytest.mark.parametrize("how", ["SIGINT to the process group", "SIGTERM to the parent"])
def test_an_interrupted_run_leaves_whole_files_and_resumes(tmp_path, how):
    # The report goes to a pipe of one page, of which this test reads one line and then
    # signals: the run stops at a full pipe, its workers finishing only the files already
    # handed to them, so the signal lands mid-run however fast the files go. A line names
    # its file twice on a path of over 250 bytes: over 512 bytes.
    with HeldRun() as held:
        most_done = held.most_done(TASKS_PER_WORKER)
        names = held.held_names(2 * most_done)
        src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
        for i, name in enumerate(names):
            wav_file(src / name, 44100, 2, 2 + i % 3 / 2, seed=i)
        assert cli(src, ref, *R16K, "--jobs", "1").returncode == 0
        signum = signal.SIGINT if how.startswith("SIGINT") else signal.SIGTERM
        with open(tmp_path / "stderr", "wb") as stderr:
            # The signal at its default, as from a terminal: a background job's ignored
            # SIGINT would be inherited, and the tool rightly keeps it ignored.
            run = held.start(
                src, out, *R16K, "--jobs", "2", stderr=stderr, preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL)
            )
        reported = [held.line()]  # a file is done
        if signum == signal.SIGINT:
            os.killpg(run.pid, signal.SIGINT)  # as Ctrl-C at a terminal: the workers get it too
        else:
            os.kill(run.pid, signal.SIGTERM)
        reported += held.rest()  # the run unwinds, writing what it holds
        status = run.wait(timeout=60)
    err = (tmp_path / "stderr").read_bytes()
    assert status == (130 if signum == signal.SIGINT else -signal.SIGTERM), err
    if signum == signal.SIGINT:
        assert message_lines(err)[-1] == "sonoweave-convert: interrupted", err
    done = files_under(out)
    assert all(not Path(name).name.startswith(".") for name in done), done  # no temporary file
    assert 0 < len(done) <= most_done, done
    assert {json.loads(line)["path"] for line in reported} <= set(done)
    for name in done:
        assert (out / name).read_bytes() == (ref / name).read_bytes(), name

    resumed = cli(src, out, *R16K, "--jobs", "2", "--report", "-")
    assert resumed.returncode == 0, resumed.stderr
    statuses = {json.loads(line)["path"]: json.loads(line)["status"] for line in resumed.stdout.splitlines()}
    assert statuses == {name: "skipped" if name in done else "converted" for name in names}
    assert files_under(out) == files_under(ref)
    for name in names:
        assert (out / name).read_bytes() == (ref / name).read_bytes(), name


def test_shards_cover_the_tree_once(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    names = [f"spk{i % 4}/utt{i:03d}.wav" for i in range(30)]
    for name in names:
        wav_file(src / name, 16000, 1, 0.05)
    seen = []
    for k in range(3):
        r = cli(src, out, *R16K, "--shard", f"{k}/3", "--report", "-")
        assert r.returncode == 0, r.stderr
        part = [json.loads(line)["path"] for line in r.stdout.splitlines()]
        assert part, f"shard {k}/3 is empty"
        assert all(shard_of(p[: -len(".wav")], 3) == k for p in part)
        seen += part
    assert sorted(seen) == sorted(names)
    assert files_under(out) == sorted(names)


@pytest.mark.parametrize(
    "relative, count, shard",
    [
        # Fixed values: every machine and Python must agree, or shards overlap.
        ("spk0/utt000", 3, 2),
        ("spk1/utt001", 3, 0),
        ("a/b/c", 1000, 107),
        ("café", 7, 0),  # UTF-8
        ("caf\udce9", 7, 1),  # the undecodable byte 0xE9, as os.fsdecode gives it
        ("é", 7, 2),
    ],
)
def test_shard_of_is_fixed(relative, count, shard):
    assert shard_of(relative, count) == shard
    assert shard_of(relative.replace("/", os.sep), count) == shard


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["{src}", "{src}/a.wav"], 1, "{src}/a.wav is not a directory: a directory IN needs a directory OUT"),
        (["{src}", "{src}"], 1, "{src} is {src}: the outputs would replace the inputs"),
        (["{src}", "-"], 1, "a directory IN needs a directory OUT, not standard output"),
        (["{src}", "{out}", "--shard", "3/3"], 2, "a shard K/N has 0 <= K < N, got '3/3'"),
        (["{src}", "{out}", "--shard", "1"], 2, "a shard is K/N, such as 0/4, got '1'"),
        (["{src}/a.wav", "{out}.wav", "--jobs", "2"], 1, "--jobs is for converting a directory; {src}/a.wav is a file"),
        (["{src}", "{out}", "--format", "flac", "--dtype", "f32"], 1, "FLAC holds integer samples"),
    ],
)
def test_refused_arguments(tmp_path, args, status, message):
    src, out = tmp_path / "in", tmp_path / "out"
    wav_file(src / "a.wav", 16000, 1, 0.1)
    if "flac" in args:
        import_or_skip("soundfile")
    r = cli(*(a.format(src=src, out=out) for a in args), *R16K)
    assert r.returncode == status
    assert message.format(src=src) in r.stderr.decode()
    assert not out.exists() or not any(out.iterdir())


def test_output_inside_the_input_is_left_out_of_the_walk(tmp_path):
    src = tmp_path / "in"
    wav_file(src / "a.wav", 16000, 1, 0.1)
    wav_file(src / "d" / "b.wav", 16000, 1, 0.1)
    for _ in range(2):
        r = cli(src, src / "converted", "--rate", "8000", "--force", "--report", "-")
        assert r.returncode == 0, r.stderr
        assert sorted(json.loads(line)["path"] for line in r.stdout.splitlines()) == ["a.wav", "d/b.wav"]
    assert files_under(src / "converted") == ["a.wav", "d/b.wav"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a pipe shrunk by F_SETPIPE_SZ, workers in /proc")
def test_a_worker_that_dies_fails_its_file_and_the_rest_go_on(tmp_path):
    # The report goes to a pipe of one page (a line is over 512 bytes, as in the test
    # above), so the run is held once this test stops reading: after its first line both
    # workers are there, and at most `most_done` files are. One worker is then stopped
    # (SIGSTOP), the other converts the rest. Within two turns of the parent's loop the
    # stopped worker has sent all it ever will and is handed files again, one or up to
    # TASKS_PER_WORKER, long before the tree runs out; so every file is reported but
    # those it holds, and once all but TASKS_PER_WORKER are, it holds at least one,
    # unfinished, or finished and not reported. Then it is killed.
    with HeldRun() as held:
        names = held.held_names(2 * held.most_done(TASKS_PER_WORKER))
        src, out = tmp_path / "in", tmp_path / "out"
        for i, name in enumerate(names):
            wav_file(src / name, 44100, 2, 1, seed=i)
        with open(tmp_path / "stderr", "wb") as stderr:
            run = held.start(src, out, *R16K, "--jobs", "2", stderr=stderr)
        reported = [held.line()]
        workers = [int(pid) for pid in Path(f"/proc/{run.pid}/task/{run.pid}/children").read_text().split()]
        assert len(workers) == 2, workers
        victim = workers[0]
        os.kill(victim, signal.SIGSTOP)
        while len(reported) < len(names) - TASKS_PER_WORKER:
            reported.append(held.line())
        os.kill(victim, signal.SIGKILL)
        reported += held.rest()
        status = run.wait(timeout=120)
    err = (tmp_path / "stderr").read_bytes()
    assert status == 1, err
    report = {r["path"]: r for r in map(json.loads, reported)}
    failed = [p for p, r in report.items() if r["status"] == "failed"]
    assert len(reported) == len(names) and len(failed) == 1 and sorted(report) == names, report
    assert report[failed[0]]["error"].endswith("the worker process converting it died of SIGKILL")
    assert message_lines(err) == [
        f"sonoweave-convert: error: {src}/{failed[0]}: the worker process converting it died of SIGKILL",
        AnyLine(f"sonoweave-convert: {len(names)} files: {len(names) - 1} converted, 0 skipped (up to date), "
                "1 failed;"),
    ]
    # The worker may die between putting its output in place and reporting it: the
    # file is then whole, never a part of one.
    if (out / failed[0]).exists():
        assert cli(src / failed[0], tmp_path / "alone.wav", *R16K).returncode == 0
        assert (out / failed[0]).read_bytes() == (tmp_path / "alone.wav").read_bytes()
        failed = []
    assert files_under(out) == sorted(set(names) - set(failed))
    assert cli(src, out, *R16K).returncode == 0
    assert files_under(out) == names


def test_a_truncated_input_fails_with_no_output_so_a_later_run_tries_it_again(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.mkdir()
    data = random.Random(1).randbytes(3200)
    (src / "cut.wav").write_bytes(riff(fmt_chunk(1, 16000), data, data_size=6400))
    r = cli(src, out, *R16K, "--report", "-")
    assert r.returncode == 1
    assert message_lines(r.stderr)[:-1] == [f"sonoweave-convert: error: {src / 'cut.wav'}: data chunk truncated: 3200 of 6400 bytes"]
    assert json.loads(r.stdout)["status"] == "failed" and files_under(out) == []
    r = cli(src, out, *R16K, "--allow-truncated", "--report", "-")
    assert r.returncode == 0
    assert message_lines(r.stderr)[:-1] == [f"sonoweave-convert: warning: {src / 'cut.wav'}: data chunk truncated: 3200 of 6400 bytes"]
    assert json.loads(r.stdout)["warnings"] == [f"{src / 'cut.wav'}: data chunk truncated: 3200 of 6400 bytes"]
    assert files_under(out) == ["cut.wav"]
