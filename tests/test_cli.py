"""sonoweave-convert, run as a separate process against the installed package."""

import array
import math
import os
import random
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

import sonoweave
from wavfiles import chunk, cli, converted, FMT, fmt_chunk, info, pcm, posix_only, R16K, read_wav, reference, riff, SAMPLE, STEREO

try:
    import pty
except ImportError:  # Windows: no pseudo-terminals
    pty = None

def umask_mode():
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


class TestConversion:
    @pytest.mark.parametrize(
        "in_rate, in_channels, out_rate, out_channels, dtype, frames",
        [
            (48000, 2, 16000, None, "i16", 70001),  # several reads, mono by default
            (16000, 1, 48000, 2, "f32", 9999),
            (44100, 2, 48000, 1, "i16", 44100),
            (22050, 3, 22050, 1, "f32", 3001),  # equal rates: no filter, no delay
            (8000, 1, 11025, 1, "i16", 5),  # shorter than the filter's delay
            (8000, 1, 16000, 1, "i16", 0),
            (48000, 2, 16000, 6, "i16", 4000),  # more than two channels: EXTENSIBLE
        ],
    )
    def test_matches_the_module(self, tmp_path, in_rate, in_channels, out_rate, out_channels, dtype, frames):
        data = pcm(frames, in_channels)
        src = tmp_path / "in.wav"
        src.write_bytes(riff(fmt_chunk(in_channels, in_rate), data))
        args = [src, tmp_path / "out.wav", "--rate", out_rate, "--dtype", dtype]
        if out_channels:
            args += ["--channels", out_channels]
        r = cli(*args)
        assert r.returncode == 0, r.stderr
        assert r.stderr == b""
        wav = read_wav(tmp_path / "out.wav")
        channels = out_channels or 1
        assert (wav.channels, wav.rate) == (channels, out_rate)
        assert (wav.tag, wav.bits) == ((1, 16) if dtype == "i16" else (3, 32))
        assert wav.data == reference(data, in_rate, in_channels, out_rate, channels, dtype)
        assert wav.fact == (None if dtype == "i16" else len(wav.data) // (channels * 4))
        assert (tmp_path / "out.wav").stat().st_mode & 0o777 == umask_mode()
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "out.wav"]

    @pytest.mark.parametrize("in_rate, out_rate", [(16000, 48000), (48000, 16000), (44100, 48000)])
    def test_output_lines_up_with_the_input(self, tmp_path, in_rate, out_rate):
        frames, click = in_rate // 10, in_rate // 20
        data = bytearray(2 * frames)
        data[2 * click : 2 * click + 2] = struct.pack("<h", 30000)
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, in_rate), bytes(data)))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", out_rate, "--dtype", "f32")
        assert r.returncode == 0, r.stderr
        body = read_wav(tmp_path / "out.wav").data
        samples = struct.unpack(f"<{len(body) // 4}f", body)
        assert len(samples) == frames * out_rate // in_rate
        peak = max(range(len(samples)), key=lambda i: abs(samples[i]))
        assert abs(peak - click * out_rate / in_rate) <= 1

    @pytest.mark.parametrize(
        "name, make",
        [
            ("extensible", lambda d: riff(fmt_chunk(2, 32000, tag=0xFFFE, subtype=1), d)),
            ("odd chunk first", lambda d: riff(fmt_chunk(2, 32000), d, before=b"junk\x03\0\0\0abc\0")),
            ("chunks after data", lambda d: riff(fmt_chunk(2, 32000), d, after=b"LIST\4\0\0\0abcd")),
        ],
    )
    def test_header_variants(self, tmp_path, name, make):
        data = pcm(1000, 2)
        (tmp_path / "in.wav").write_bytes(make(data))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 16000, "-c", 2)
        assert r.returncode == 0, r.stderr
        assert read_wav(tmp_path / "out.wav").data == reference(data, 32000, 2, 16000, 2, "i16")

    def test_pipes_match_files(self, tmp_path):
        r = cli(SAMPLE, tmp_path / "out.wav", "--rate", 16000)
        assert r.returncode == 0, r.stderr
        whole = (tmp_path / "out.wav").read_bytes()
        assert cli("-", "-", "--rate", 16000, stdin=SAMPLE.read_bytes()).stdout == whole

    def test_in_place(self, tmp_path):
        expected = tmp_path / "expected.wav"
        assert cli(SAMPLE, expected, "--rate", 22050).returncode == 0
        target = tmp_path / "speech.wav"
        target.write_bytes(SAMPLE.read_bytes())
        assert cli(target, target, "--rate", 22050).returncode == 0
        assert target.read_bytes() == expected.read_bytes()

    def test_huge_ratio_converts_in_bounded_calls(self, tmp_path):
        # 1 Hz to 131072 Hz: each input frame gives 131072 output frames.
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 1), pcm(40, 1)))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 131072)
        assert r.returncode == 0, r.stderr
        assert len(read_wav(tmp_path / "out.wav").data) == 2 * 40 * 131072

    def test_console_script(self, tmp_path):
        script = shutil.which("sonoweave-convert", path=sysconfig.get_path("scripts"))  # .exe on Windows
        assert script is not None
        r = subprocess.run([script, "--version"], capture_output=True, timeout=60)
        assert r.returncode == 0 and r.stdout.strip().endswith(sonoweave.__version__.encode())

    def test_help_says_what_the_channels_are(self):
        r = cli("--help")
        text = b" ".join(r.stdout.split())
        assert r.returncode == 0 and b"(default: 1, the mono that speech front ends take)" in text
        assert b"more channels are copies of that, never the input's own channels" in text


def encode(code, values):
    return array.array(code, values).tobytes() if code != "i24" else b"".join(
        v.to_bytes(3, "little", signed=True) for v in values
    )


FLOATS = [0.5, -1.0, 1.0, 2.0, -2.0, math.nan, math.inf, 1.5 / 32768, 0.5 / 32768, -0.5 / 32768, 2.5 / 32768]
FLOATS_AS_I16 = [16384, -32768, 32767, 32767, -32768, 0, 32767, 2, 0, 0, 2]
I24 = [-(1 << 23), (1 << 23) - 1, 128, 384, -128, -129, 0x7FFF80, 0x7FFF7F, 383]
I24_AS_I16 = [-32768, 32767, 0, 2, 0, -1, 32767, 32767, 1]
I32 = [-(1 << 31), (1 << 31) - 1, 1 << 15, 3 << 15, -(1 << 15), -(1 << 15) - 1, 0x7FFF8000, 0x7FFF7FFF]
I32_AS_I16 = [-32768, 32767, 0, 2, 0, -1, 32767, 32767]


class TestFormats:
    # Equal rates on one channel: the output is the input as int16, rounded half to even, clipped.
    @pytest.mark.parametrize(
        "tag, bits, subtype, samples, expected",
        [
            (1, 8, None, bytes([0, 128, 255, 1, 127]), [-32768, 0, 32512, -32512, -256]),
            (1, 16, None, encode("h", [-32768, 32767, 5]), [-32768, 32767, 5]),
            (1, 24, None, encode("i24", I24), I24_AS_I16),
            (0xFFFE, 24, 1, encode("i24", I24), I24_AS_I16),
            (1, 32, None, encode("i", I32), I32_AS_I16),
            (0xFFFE, 32, 1, encode("i", I32), I32_AS_I16),
            (3, 32, None, encode("f", FLOATS), FLOATS_AS_I16),
            (0xFFFE, 32, 3, encode("f", FLOATS), FLOATS_AS_I16),
            (3, 64, None, encode("d", FLOATS), FLOATS_AS_I16),
        ],
        ids=["u8", "i16", "i24", "i24-ext", "i32", "i32-ext", "f32", "f32-ext", "f64"],
    )
    def test_input_formats(self, tmp_path, tag, bits, subtype, samples, expected):
        wav = riff(fmt_chunk(1, 8000, tag=tag, bits=bits, subtype=subtype), samples)
        (tmp_path / "in.wav").write_bytes(wav)
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 8000)
        assert (r.returncode, r.stderr) == (0, b"")
        assert list(array.array("h", read_wav(tmp_path / "out.wav").data)) == expected
        # The same from a pipe, where nothing can be looked up ahead.
        piped = cli("-", "-", "--rate", 8000, stdin=wav)
        assert read_wav(piped.stdout).data == read_wav(tmp_path / "out.wav").data

    def test_24_bit_in_long_runs(self, tmp_path):
        # Many lanes at once: every sample agrees with a per-sample model of the rounding.
        rng = random.Random(3)
        values = [rng.randrange(-(1 << 23), 1 << 23) for _ in range(100_000)] + [384, 640, -384]
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 8000, bits=24), encode("i24", values)))
        assert cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 8000).returncode == 0
        expected = [min(32767, round(v / 256)) for v in values]  # round(): half to even
        assert list(array.array("h", read_wav(tmp_path / "out.wav").data)) == expected

    def test_reads_its_own_float_output(self, tmp_path):
        assert cli(SAMPLE, tmp_path / "f.wav", *R16K, "-t", "f32", "-c", 2).returncode == 0
        assert cli(SAMPLE, tmp_path / "direct.wav", *R16K).returncode == 0
        r = cli(tmp_path / "f.wav", tmp_path / "back.wav", *R16K)
        assert (r.returncode, r.stderr) == (0, b"")
        back = array.array("h", read_wav(tmp_path / "back.wav").data)
        direct = array.array("h", read_wav(tmp_path / "direct.wav").data)
        assert len(back) == len(direct) and max(abs(a - b) for a, b in zip(back, direct)) <= 1

    @pytest.mark.parametrize(
        "channels, dtype, extensible, mask",
        [
            (1, "i16", False, None),
            (2, "i16", False, None),
            (3, "i16", True, 0x7),
            (6, "i16", True, 0x3F),
            (12, "i16", True, 0xFFF),
            (20, "i16", True, 0),  # more than the 18 named positions
            (1, "f32", True, 0x4),
            (2, "f32", True, 0x3),
            (8, "f32", True, 0x63F),
        ],
    )
    def test_output_header(self, tmp_path, channels, dtype, extensible, mask):
        r = cli(SAMPLE, tmp_path / "out.wav", *R16K, "-c", channels, "-t", dtype)
        assert r.returncode == 0, r.stderr
        wav = read_wav(tmp_path / "out.wav")
        assert (wav.extensible, wav.mask, wav.channels) == (extensible, mask, channels)
        assert (wav.tag, wav.bits) == ((1, 16) if dtype == "i16" else (3, 32))
        assert [cid for cid, _ in wav.chunks] == [b"fmt ", *([b"fact"] if dtype == "f32" else []), b"data"]

    @pytest.mark.parametrize("through", ["file", "file to pipe", "pipe"])
    def test_list_info_is_carried_over(self, tmp_path, through):
        data = pcm(1000, 1)
        title, note = info(b"call 42\0"), info(b"odd\0x")  # the second has an odd size: padded
        other = chunk(b"LIST", b"adtl" + chunk(b"labl", b"\1\0\0\0mark\0"))
        wav = riff(fmt_chunk(1, 16000), data, before=title + other, after=note + chunk(b"cue ", bytes(4)))
        (tmp_path / "in.wav").write_bytes(wav)
        if through == "pipe":
            r = cli("-", "-", "-r", 8000, stdin=wav)
            out = r.stdout
        elif through == "file to pipe":  # the chunks after the audio are read ahead
            r = cli(tmp_path / "in.wav", "-", "-r", 8000)
            out = r.stdout
        else:
            r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 8000)
            out = tmp_path / "out.wav"
        assert r.returncode == 0
        written = read_wav(out)
        # A stream's header goes out before what follows its audio is read.
        carried = [title] if through == "pipe" else [title, note]
        assert [cid for cid, _ in written.chunks] == [b"fmt ", b"LIST", b"data", b"LIST"][: 2 + len(carried)]
        assert [chunk(cid, body) for cid, body in written.chunks if cid == b"LIST"] == carried
        assert written.data == reference(data, 16000, 1, 8000, 1, "i16")
        warning = b"sonoweave-convert: warning: <stdin>: LIST chunks after the audio not carried over"
        assert r.stderr.startswith(warning) if through == "pipe" else r.stderr == b""

    def test_oversized_list_is_dropped_with_a_warning(self, tmp_path):
        wav = riff(fmt_chunk(1, 16000), pcm(100, 1), before=info(bytes((1 << 20) + 1)))
        r = cli("-", "-", "-r", 8000, stdin=wav)
        assert r.returncode == 0 and [c for c, _ in read_wav(r.stdout).chunks] == [b"fmt ", b"data"]
        assert r.stderr.replace(b"\r\n", b"\n") == (
            b"sonoweave-convert: warning: <stdin>: LIST chunk of 1048590 bytes not carried over (over 1 MiB)\n"
        )




class TestBrokenInput:
    """What is read, what is said and what exit status follows, for headers that do not match
    their data. The output is the conversion of `used`; {IN} and {OUT} stand for the paths."""

    @pytest.mark.parametrize(
        "through, wav, args, status, message, used",
        [
            # Writers to a pipe leave a placeholder size: read to the end, say nothing.
            ("pipe", riff(FMT, STEREO, data_size=0), [], 0, "", STEREO),
            ("pipe", riff(FMT, STEREO, data_size=0xFFFFFFFF), [], 0, "", STEREO),
            ("pipe", riff(FMT, STEREO, data_size=0x7FFFF000, riff_size=0x7FFFF024), [], 0, "", STEREO),
            ("pipe", riff(FMT, STEREO, data_size=0x80000000, riff_size=0), [], 0, "", STEREO),
            # A file whose header was never patched (the RIFF size is off as well).
            ("file", riff(FMT, STEREO, data_size=0, riff_size=36), [], 0, "", STEREO),
            ("file", riff(FMT, STEREO, data_size=0x7FFFF000, riff_size=0x7FFFF024), [], 0, "", STEREO),
            # A finished file whose data chunk is empty: the chunk after it is not audio.
            ("file", riff(FMT, b"", after=info(b"empty\0")), [], 0, "", b""),
            # A known size that the data does not reach: converted, then an error unless allowed.
            (
                "file",
                riff(FMT, STEREO + b"\xff\x7f\xff", data_size=8000),
                [],
                1,
                "error: {IN}: data chunk truncated: 4003 of 8000 bytes; {OUT} holds what was there"
                " (--allow-truncated accepts it)",
                STEREO,
            ),
            (
                "file",
                riff(FMT, STEREO + b"\xff\x7f\xff", data_size=8000),
                ["--allow-truncated"],
                0,
                "warning: {IN}: data chunk truncated: 4003 of 8000 bytes",
                STEREO,
            ),
            (
                "pipe",
                riff(FMT, STEREO, data_size=4002),
                [],
                1,
                "error: <stdin>: data chunk truncated: 4000 of 4002 bytes; {OUT} holds what was there"
                " (--allow-truncated accepts it)",
                STEREO,
            ),
            # Data of unknown size that stops inside a frame: that frame is dropped, not padded.
            (
                "pipe",
                riff(FMT, STEREO + b"\1\2\3", data_size=0xFFFFFFFF),
                [],
                0,
                "warning: <stdin>: data ends inside a frame; its 3 bytes were dropped",
                STEREO,
            ),
        ],
        ids=[
            "pipe-size-0",
            "pipe-size-ffffffff",
            "pipe-arecord-size",
            "pipe-size-80000000",
            "file-unfinished-size-0",
            "file-unfinished-arecord-size",
            "file-finished-empty",
            "file-truncated",
            "file-truncated-allowed",
            "pipe-truncated",
            "pipe-partial-frame",
        ],
    )
    def test_broken_input(self, tmp_path, through, wav, args, status, message, used):
        src, out = tmp_path / "in.wav", tmp_path / "out.wav"
        if through == "pipe":
            r = cli("-", out, "-r", 8000, "-c", 2, *args, stdin=wav)
        else:
            src.write_bytes(wav)
            r = cli(src, out, "-r", 8000, "-c", 2, *args)
        expected = f"sonoweave-convert: {message}\n".format(IN=src, OUT=out) if message else ""
        assert (r.returncode, r.stderr.decode().replace("\r\n", "\n")) == (status, expected)
        assert read_wav(out).data == reference(used, 16000, 2, 8000, 2, "i16")


def symlink_to_another_directory(work):
    (work / "real").mkdir()
    (work / "real" / "take.wav").write_bytes(b"old")
    (work / "link.wav").symlink_to(work / "real" / "take.wav")
    return work / "link.wav"


def dangling_symlink(work):
    (work / "link.wav").symlink_to(work / "new.wav")
    return work / "link.wav"


def existing(mode):
    def make(work):
        (work / "out.wav").write_bytes(b"precious")
        (work / "out.wav").chmod(mode)
        return work / "out.wav"

    return make


def directory(work):
    (work / "dir.wav").mkdir()
    return work / "dir.wav"


def written_through(work):
    converted(work / "real" / "take.wav")
    assert os.readlink(work / "link.wav") == str(work / "real" / "take.wav")
    assert os.listdir(work / "real") == ["take.wav"]


def target_created(work):
    converted(work / "new.wav")
    assert (work / "link.wav").is_symlink()


def nothing_in(name):
    return lambda work: os.listdir(work / name) == []


def untouched(work):
    assert (work / "out.wav").read_bytes() == b"precious"
    assert stat.S_IMODE((work / "out.wav").stat().st_mode) == 0o444


@posix_only
class TestFileSafety:
    """The state of OUT and its directory after a run; {OUT} stands for OUT as given."""

    @pytest.mark.parametrize(
        "prepare, args, status, message, check",
        [
            # A symlink is written through: the temporary file sits beside its target.
            (symlink_to_another_directory, [], 0, "", written_through),
            (dangling_symlink, [], 0, "", target_created),
            # An existing file keeps its mode: a private recording stays private.
            (existing(0o600), [], 0, "", lambda work: converted(work / "out.wav", 0o600)),
            (existing(0o444), [], 1, "error: {OUT} is read-only; --force replaces it", untouched),
            (existing(0o444), ["--force"], 0, "", lambda work: converted(work / "out.wav", 0o444)),
            # A device is written into, never replaced.
            (lambda work: Path(os.devnull), [], 0, "", lambda work: stat.S_ISCHR(os.stat(os.devnull).st_mode)),
            (directory, [], 1, "error: cannot write {OUT}: it is a directory", nothing_in("dir.wav")),
            (
                lambda work: work / "no" / "out.wav",
                [],
                1,
                "error: cannot write {OUT}: No such file or directory",
                nothing_in("."),
            ),
        ],
    )
    def test_output_file(self, tmp_path, prepare, args, status, message, check):
        work = tmp_path / "work"
        work.mkdir()
        out = prepare(work)
        src = tmp_path / "in.wav"
        src.write_bytes(riff(FMT, STEREO))
        r = cli(src, out, "-r", 8000, *args)
        expected = f"sonoweave-convert: {message}\n".format(OUT=out) if message else ""
        assert (r.returncode, r.stderr.decode().replace("\r\n", "\n")) == (status, expected)
        assert check(work) is not False
        assert not [p for p in work.rglob("*") if p.name.endswith(".part")]



class TestErrors:
    @pytest.mark.parametrize(
        "content, args, status, message",
        [
            (None, R16K, 1, "cannot open"),
            (b"not a wav file at all", R16K, 1, "not a WAV file"),
            (
                riff(fmt_chunk(1, 8000, tag=0x1234, bits=16), bytes(400)),
                R16K,
                1,
                "16-bit format 0x1234 audio; only integer PCM of 8, 16, 24 or 32 bits and float of 32 or 64 bits can be read",
            ),
            (riff(fmt_chunk(1, 8000, tag=3, bits=16), bytes(400)), R16K, 1, "16-bit IEEE float audio; only"),
            (riff(fmt_chunk(1, 8000, tag=0xFFFE, bits=24, subtype=3), bytes(300)), R16K, 1, "24-bit IEEE float"),
            (riff(fmt_chunk(0, 8000), b""), R16K, 1, "malformed fmt chunk (0 channels"),
            (riff(fmt_chunk(1, 8000), b"")[:36], R16K, 1, "no data chunk"),
            (b"RIFF\0\0\0\0WAVEfmt \xf0\xff\xff\xff", R16K, 1, "malformed fmt chunk (4294967280 bytes)"),
            (b"RIFF\0\0\0\0WAVEdata\0\0\0\0", R16K, 1, "data chunk before the fmt chunk"),
            ("sample", ["--rate", "1048583"], 1, "above the largest supported factor"),
            (riff(fmt_chunk(1, 1), pcm(3, 1)), ["--rate", "1048573"], 1, "above the largest supported factor"),
            ("sample", ["--rate", "0"], 2, "rate must be from 1"),
            ("sample", ["--rate", "16k"], 2, "rate must be an integer"),
            ("sample", [*R16K, "--channels", "65536"], 2, "channels must be from 1 to 65535"),
            ("sample", [*R16K, "--dtype", "f64"], 2, "invalid choice"),
            ("sample", [], 2, "the following arguments are required: --rate"),
            ("sample", [*R16K, "-c", "20000", "-t", "f32"], 1, "do not fit a WAV frame"),
        ],
    )
    def test_refused_without_touching_the_output(self, tmp_path, content, args, status, message):
        src = tmp_path / "in.wav"
        if content == "sample":
            src.write_bytes(SAMPLE.read_bytes())
        elif content is not None:
            src.write_bytes(content)
        out = tmp_path / "out.wav"
        out.write_bytes(b"precious")
        r = cli(src, out, *args)
        assert r.returncode == status
        err = r.stderr.decode()
        assert message in err
        assert err.startswith("sonoweave-convert: error:" if status == 1 else "usage:")
        assert out.read_bytes() == b"precious"
        assert {p.name for p in tmp_path.iterdir()} <= {"in.wav", "out.wav"}

    def test_memory_error_is_one_line(self, tmp_path):
        r = cli(SAMPLE, tmp_path / "out.wav", *R16K, env={"SONOWEAVE_TABLE_BUDGET_MB": "0"})
        assert r.returncode == 1
        assert r.stderr.decode().startswith("sonoweave-convert: error: the table for the ratio 3:1 needs")
        assert r.stderr.count(b"\n") == 1 and not (tmp_path / "out.wav").exists()

    @posix_only
    @pytest.mark.parametrize(
        "signum, status, message",
        [
            (signal.SIGINT, 130, b"sonoweave-convert: interrupted\n"),
            # Killed by the signal itself, as its sender expects, once the file is gone.
            (signal.SIGTERM, -signal.SIGTERM, b""),
            (getattr(signal, "SIGHUP", None), -getattr(signal, "SIGHUP", 0), b""),
        ],
    )
    def test_a_signal_leaves_nothing(self, tmp_path, signum, status, message):
        out = tmp_path / "out.wav"
        proc = subprocess.Popen(
            [sys.executable, "-m", "sonoweave_io", "-", out, "--rate", "16000"],
            stdin=subprocess.PIPE,
            stderr=subprocess.PIPE,
            # The child starts with the signal at its default, as from a terminal: under
            # nohup (SIGHUP ignored) or as a background job (SIGINT ignored) the test's own
            # ignored dispositions would be inherited, and the tool rightly keeps them.
            preexec_fn=lambda: signal.signal(signum, signal.SIG_DFL),
        )
        try:
            proc.stdin.write(riff(fmt_chunk(1, 48000), pcm(10000, 1), data_size=0xFFFFFFFF))
            proc.stdin.flush()
            # The temporary file exists: the child is converting, and waits for more input
            # while the pipe stays open. Signals are held until its name is known.
            deadline = time.monotonic() + 30
            while not any(tmp_path.iterdir()):
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.01)
            proc.send_signal(signum)
            assert proc.wait(timeout=30) == status
            assert proc.stderr.read() == message
        finally:
            proc.kill()
            proc.wait()
        assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(pty is None, reason="no pseudo-terminals here")
class TestTerminal:
    def run_on_terminal(self, tmp_path, seconds, *, tty=True):
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 8000), bytes(2 * 8000 * seconds)))
        if not tty:
            return cli(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 16000).stderr
        primary, secondary = pty.openpty()
        try:
            proc = subprocess.Popen(
                [sys.executable, "-m", "sonoweave_io", tmp_path / "in.wav", tmp_path / "out.wav", "-r", "16000"],
                stdout=subprocess.DEVNULL,
                stderr=secondary,
            )
            os.close(secondary)
            seen = b""
            while True:
                ready, _, _ = select.select([primary], [], [], 30)
                assert ready, "no end of output"
                try:
                    part = os.read(primary, 4096)
                except OSError:  # EIO: the terminal's other end is closed
                    break
                if not part:
                    break
                seen += part
            assert proc.wait(timeout=30) == 0
            return seen
        finally:
            os.close(primary)

    def summary(self, tmp_path, seconds):
        return (
            f"sonoweave-convert: {tmp_path}/in.wav (8000 Hz, 1 ch) -> {tmp_path}/out.wav "
            f"(16000 Hz, 1 ch, i16), {seconds:.2f} s\n"
        ).encode()

    def test_long_input_on_a_terminal(self, tmp_path):
        seen = self.run_on_terminal(tmp_path, 40).replace(b"\r\n", b"\n")
        progress, _, summary = seen.rpartition(b"\r")  # the progress line is cleared at the end
        assert progress.startswith(b"\r") and b"%" in progress and b"of 40.0 s" in progress
        assert summary == self.summary(tmp_path, 40)

    def test_short_input_on_a_terminal(self, tmp_path):
        assert self.run_on_terminal(tmp_path, 5).replace(b"\r\n", b"\n") == self.summary(tmp_path, 5)

    def test_no_audio_to_a_terminal(self, tmp_path):
        primary, secondary = pty.openpty()
        try:
            r = cli(SAMPLE, "-", *R16K, stdout_file=secondary)
        finally:
            os.close(secondary)
            os.close(primary)
        assert r.returncode == 1 and b"refusing to write binary audio to a terminal" in r.stderr

    def test_silent_when_not_on_a_terminal(self, tmp_path):
        assert self.run_on_terminal(tmp_path, 40, tty=False) == b""
