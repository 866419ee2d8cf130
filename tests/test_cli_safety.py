"""sonoweave-convert against what surrounds a run: a directory shared with other users, a
file system that fills up, closed or odd standard streams, a reader that goes away and
signals at start-up. Every ending is one line on standard error, never a traceback."""

import inspect
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from wavfiles import FMT, SAMPLE, STEREO, converted, posix_only, riff

try:
    import pty
    import resource
except ImportError:  # Windows
    pty = resource = None

ERROR = "sonoweave-convert: error: "
unprivileged = pytest.mark.skipif(
    sys.platform == "win32" or os.geteuid() == 0, reason="root is never refused; run as another user"
)


def convert(*args, hook=None, stdin=None, stdout=subprocess.PIPE, env=None, preexec_fn=None):
    """Runs the tool as a separate process; `hook` is code run in it before main()."""
    if hook is None:
        command = [sys.executable, "-m", "sonoweave_io"]
    else:
        code = f"import sys\n{textwrap.dedent(hook)}\nfrom sonoweave_io.cli import main\nsys.exit(main())"
        command = [sys.executable, "-c", code]
    return subprocess.run(
        [*command, *map(str, args)],
        input=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        timeout=60,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1", **(env or {})},
        preexec_fn=preexec_fn,
    )


def one_line(r):
    text = r.stderr.decode()
    assert "Traceback" not in text and text.count("\n") <= 1 and text.endswith("\n") == bool(text), text
    return text


def fingerprint(path):
    st = os.lstat(path)
    return path.read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


# Another user who may write OUT's directory swaps a name for a symlink to a file of the
# user running the tool: the temporary file while the audio is converted, the temporary
# file as it is renamed, or a FIFO given as OUT as it is opened. The last two happen in
# the tool's process, through a hook on the os function that meets the name.
def plant(path, victim):
    os.symlink(victim, f"{path}.planted")
    os.replace(f"{path}.planted", path)


def hook_on(victim, hook):
    """Code for the tool's process: `plant` as above, then `hook`, which plants VICTIM."""
    return f"import os, stat\n{inspect.getsource(plant)}\nVICTIM = {str(victim)!r}\n{textwrap.dedent(hook)}"


RENAMING = """
        real_replace = os.replace
        def replace(src, dst, *args, **kwargs):
            if str(src).endswith(".part"):
                plant(src, VICTIM)
            return real_replace(src, dst, *args, **kwargs)
        os.replace = replace
"""

OPENING_A_FIFO = """
        real_stat = os.stat
        def stat_then_plant(path, *args, **kwargs):
            st = real_stat(path, *args, **kwargs)
            if stat.S_ISFIFO(st.st_mode):
                plant(path, VICTIM)
            return st
        os.stat = stat_then_plant
"""


@posix_only
class TestSharedDirectory:
    @pytest.mark.parametrize(
        "moment, message, out_after",
        [
            ("converting", "cannot write {OUT}: {PART} was replaced during the run; {OUT} is as it was", "as it was"),
            ("renaming", "{OUT} was replaced by another file as this run renamed its output", "planted"),
            ("opening a FIFO", "cannot write {OUT}: it was replaced as it was opened", "planted"),
        ],
        ids=["converting", "renaming", "opening-a-fifo"],
    )
    def test_a_planted_symlink_is_never_followed(self, tmp_path, moment, message, out_after):
        shared = tmp_path / "shared"
        shared.mkdir()
        victim = tmp_path / "victim"
        victim.write_bytes(b"the victim's own")
        victim.chmod(0o600)
        before = fingerprint(victim)
        out = shared / "out.wav"
        if moment == "opening a FIFO":
            os.mkfifo(out)
        else:
            out.write_bytes(b"precious")
            out.chmod(0o666)
        wav = riff(FMT, STEREO * 20, data_size=0xFFFFFFFF)
        part = None
        if moment == "converting":
            # The run waits for the rest of its input while the name is swapped.
            proc = subprocess.Popen(
                [sys.executable, "-m", "sonoweave_io", "-", out, "-r", "8000"], stdin=subprocess.PIPE, stderr=subprocess.PIPE
            )
            try:
                proc.stdin.write(wav[: len(wav) // 2])
                proc.stdin.flush()
                deadline = time.monotonic() + 30
                while not (parts := [p for p in shared.iterdir() if p.name.endswith(".part")]):
                    assert time.monotonic() < deadline and proc.poll() is None
                    time.sleep(0.01)
                part = parts[0]
                plant(part, victim)
                proc.stdin.write(wav[len(wav) // 2 :])
                proc.stdin.close()
                status, err = proc.wait(timeout=30), proc.stderr.read()
            finally:
                proc.kill()
                proc.wait()
        else:
            hook = hook_on(victim, RENAMING if moment == "renaming" else OPENING_A_FIFO)
            r = convert("-", out, "-r", 8000, hook=hook, stdin=wav)
            status, err = r.returncode, r.stderr
        assert (status, err.decode()) == (1, ERROR + message.format(OUT=out, PART=part) + "\n")
        assert fingerprint(victim) == before
        if out_after == "as it was":
            assert fingerprint(out)[:2] == (b"precious", 0o666)
            assert part.is_symlink()  # not ours: left where the other user put it
        else:
            assert os.readlink(out) == str(victim)
        assert sorted(p.name for p in shared.iterdir()) == sorted([out.name] + ([part.name] if part else []))

    def test_a_full_file_system_leaves_out_as_it_was(self, tmp_path):
        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, 1 << 16))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past it fails with EFBIG

        out = tmp_path / "out.wav"
        out.write_bytes(b"precious")
        r = convert(SAMPLE, out, "-r", 48000, preexec_fn=limit_file_size)
        assert (r.returncode, one_line(r)) == (1, f"{ERROR}cannot write {out}: File too large\n")
        assert out.read_bytes() == b"precious"
        assert os.listdir(tmp_path) == ["out.wav"]

    @unprivileged
    @pytest.mark.parametrize(
        "dir_mode, out_mode, args, status, message, out_after",
        [
            # A directory the user may not write: no temporary file can be made there.
            (0o555, 0o644, [], 1, "cannot write {OUT}: Permission denied", "as it was"),
            # The owner may not write though others may: read-only to this user.
            (0o755, 0o464, [], 1, "{OUT} is read-only; --force replaces it", "as it was"),
            (0o755, 0o464, ["--force"], 0, "", "converted"),
        ],
        ids=["directory-not-writable", "owner-may-not-write", "owner-may-not-write-forced"],
    )
    def test_permissions(self, tmp_path, dir_mode, out_mode, args, status, message, out_after):
        work = tmp_path / "work"
        work.mkdir()
        out = work / "out.wav"
        out.write_bytes(b"precious")
        out.chmod(out_mode)
        work.chmod(dir_mode)
        (tmp_path / "in.wav").write_bytes(riff(FMT, STEREO))
        try:
            r = convert(tmp_path / "in.wav", out, "-r", 8000, *args)
        finally:
            work.chmod(0o755)
        expected = f"{ERROR}{message}\n".format(OUT=out) if message else ""
        assert (r.returncode, one_line(r)) == (status, expected)
        if out_after == "converted":
            converted(out, out_mode)
        else:
            assert fingerprint(out)[:2] == (b"precious", out_mode)
        assert os.listdir(work) == ["out.wav"]

    @unprivileged
    def test_an_unreadable_input(self, tmp_path):
        (tmp_path / "in.wav").write_bytes(riff(FMT, STEREO))
        (tmp_path / "in.wav").chmod(0)
        r = convert(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 8000)
        assert (r.returncode, one_line(r)) == (1, f"{ERROR}cannot open {tmp_path / 'in.wav'}: Permission denied\n")
        assert os.listdir(tmp_path) == ["in.wav"]


def closing(fd):
    return lambda: os.close(fd)


MEMORY_ERROR = """
    from sonoweave_io import inputs
    def read_header(*args):
        raise MemoryError()
    inputs.read_header = read_header
"""
NUL_IN_OUT = """
    sys.argv[2] += "\\0"
"""


class TestOneLine:
    """How a run ends when its surroundings are odd: {IN} is a small WAV, {OUT} a path
    beside it; `message` is the start of standard error's one line."""

    @pytest.mark.parametrize(
        "args, options, status, message",
        [
            # Standard streams the tool was started without.
            (["-", "{OUT}"], {"preexec_fn": closing(0)}, 1, "error: cannot read standard input: it is closed"),
            (["{IN}", "{OUT}"], {"preexec_fn": closing(0)}, 0, ""),
            (["{IN}", "-"], {"preexec_fn": closing(1)}, 1, "error: cannot write standard output: it is closed"),
            (["{IN}", "{OUT}"], {"preexec_fn": closing(2)}, 0, ""),
            # Without standard error, an error says nothing, and nothing into the audio either.
            (["{IN}.missing", "-"], {"preexec_fn": closing(2)}, 1, ""),
            # A bad setting of the extension fails its import; --help needs no import.
            (["{IN}", "{OUT}"], {"env": {"SONOWEAVE_KERNEL": "avx9000"}}, 1, "error: SONOWEAVE_KERNEL names no kernel target of sonoweave: avx9000"),
            (["{IN}", "{OUT}"], {"env": {"SONOWEAVE_TABLE_BUDGET_MB": "lots"}}, 1, "error: SONOWEAVE_TABLE_BUDGET_MB must be"),
            (["--version"], {"env": {"SONOWEAVE_KERNEL": "avx9000"}}, 1, "error: SONOWEAVE_KERNEL names no kernel target"),
            (["--help"], {"env": {"SONOWEAVE_KERNEL": "avx9000"}}, 0, ""),
            # What Python itself raises.
            (["{IN}", "{OUT}"], {"hook": MEMORY_ERROR}, 1, "error: out of memory\n"),
            (["{IN}", "{OUT}"], {"hook": NUL_IN_OUT}, 1, "error: '{OUT}\\x00' is not a file name: it holds a NUL character\n"),
            # The temporary name is longer than OUT's: it must fit where OUT's does.
            (["{IN}", "{OUT}" + "x" * 240], {}, 0, ""),
        ],
        ids=[
            "stdin-closed",
            "stdin-closed-unused",
            "stdout-closed",
            "stderr-closed",
            "stderr-closed-failing",
            "bad-kernel",
            "bad-budget",
            "bad-kernel-version",
            "bad-kernel-help",
            "memory-error",
            "nul-in-out",
            "long-out-name",
        ],
    )
    @posix_only
    def test_ending(self, tmp_path, args, options, status, message):
        (tmp_path / "in.wav").write_bytes(riff(FMT, STEREO))
        out = tmp_path / "out.wav"
        names = {"IN": tmp_path / "in.wav", "OUT": out}
        converting = len(args) == 2
        r = convert(*(a.format(**names) for a in args), *(["-r", 8000] if converting else []), **options)
        text = one_line(r)
        assert r.returncode == status
        assert text.startswith(f"sonoweave-convert: {message}".format(**names)) if message else text == ""
        if args == ["--help"]:
            assert r.stdout.startswith(b"usage: sonoweave-convert")
        elif status == 0:
            converted(tmp_path / args[-1].format(**names))
        else:
            assert os.listdir(tmp_path) == ["in.wav"] and r.stdout == b""

    @pytest.mark.skipif(pty is None, reason="no pseudo-terminals here")
    def test_no_audio_from_a_terminal(self, tmp_path):
        primary, secondary = pty.openpty()
        try:
            r = convert("-", tmp_path / "out.wav", "-r", 8000, stdin=None, preexec_fn=lambda: os.dup2(secondary, 0))
        finally:
            os.close(secondary)
            os.close(primary)
        assert (r.returncode, one_line(r)) == (
            1,
            f"{ERROR}refusing to read binary audio from a terminal; redirect it or name a file\n",
        )
        assert os.listdir(tmp_path) == []

    @pytest.mark.skipif(sys.platform != "linux", reason="/dev/stdout through /proc")
    def test_dev_stdout_into_a_pipe(self, tmp_path):
        r = convert(SAMPLE, "/dev/stdout", "-r", 16000)
        assert (r.returncode, one_line(r)) == (0, "")
        assert r.stdout == convert(SAMPLE, "-", "-r", 16000).stdout


@posix_only
@pytest.mark.parametrize("through", ["stdout", "fifo"])
def test_a_reader_that_goes_away_ends_the_run_by_sigpipe(tmp_path, through):
    out = "-" if through == "stdout" else tmp_path / "out.fifo"
    if through == "fifo":
        os.mkfifo(out)
    proc = subprocess.Popen(
        [sys.executable, "-m", "sonoweave_io", SAMPLE, out, "-r", "48000", "-t", "f32", "-c", "2"],
        stdout=subprocess.PIPE if through == "stdout" else None,
        stderr=subprocess.PIPE,
    )
    try:
        with proc.stdout if through == "stdout" else open(out, "rb") as reader:
            assert reader.read(100)[:4] == b"RIFF"  # output is far more than a pipe holds
        assert proc.wait(timeout=60) == -signal.SIGPIPE
        assert proc.stderr.read() == b""
    finally:
        proc.kill()
        proc.wait()


def our_code_ran(err):
    """Whether a traceback passes through a line of the package after its first statement,
    an import that runs before any statement of the package can."""
    lines = err.decode(errors="replace").splitlines()
    return any(
        "sonoweave_io" in line
        and line.lstrip().startswith("File ")
        and lines[i + 1 : i + 2] != ["    from __future__ import annotations"]
        for i, line in enumerate(lines)
    )


@posix_only
def test_ctrl_c_at_start_up_is_never_a_traceback(tmp_path):
    """SIGINT at random moments from the start of the process to the run: the run ends with
    one line and 130, or the interpreter's own start-up was cut short before the package."""
    command = [sys.executable, "-m", "sonoweave_io", "-", tmp_path / "out.wav", "-r", "16000"]
    started = time.monotonic()
    subprocess.run([sys.executable, "-m", "sonoweave_io", "--version"], capture_output=True, timeout=60)
    start_up = time.monotonic() - started
    rng = random.Random()
    outcomes = []
    for _ in range(24):
        proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        )
        time.sleep(rng.uniform(0, 1.2 * start_up))
        proc.send_signal(signal.SIGINT)
        proc.stdin.close()
        err = proc.stderr.read()
        status = proc.wait(timeout=60)
        outcomes.append(status)
        assert not our_code_ran(err), err.decode(errors="replace")
        if status == 130:
            assert err == b"sonoweave-convert: interrupted\n"
        assert os.listdir(tmp_path) == []
    assert 130 in outcomes
