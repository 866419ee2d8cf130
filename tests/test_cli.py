"""sonoweave-convert, run as a separate process against the installed package."""

import os
import random
import select
import signal
import struct
import subprocess
import sys
import sysconfig
import time
import wave
from pathlib import Path

import pytest

import sonoweave

try:
    import pty
except ImportError:  # Windows: no pseudo-terminals
    pty = None

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "speech.wav"
R16K = ["--rate", "16000"]


def cli(*args, stdin=None, stdout_file=subprocess.PIPE, env=None):
    return subprocess.run(
        [sys.executable, "-m", "sonoweave_cli", *map(str, args)],
        input=stdin,
        stdout=stdout_file,
        stderr=subprocess.PIPE,
        timeout=60,
        env=None if env is None else {**os.environ, **env},
    )


def fmt_chunk(channels, rate, *, tag=1, bits=16, subtype=None):
    block = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    if subtype is not None:  # WAVE_FORMAT_EXTENSIBLE: cbSize, valid bits, channel mask, GUID
        body += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", subtype)
        body += b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    return b"fmt " + struct.pack("<I", len(body)) + body


def riff(fmt, data, *, before=b"", data_size=None, after=b""):
    size = len(data) if data_size is None else data_size
    chunks = before + fmt + b"data" + struct.pack("<I", size) + data + after
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def pcm(frames, channels, seed=1):
    rng = random.Random(seed)
    return struct.pack(f"<{frames * channels}h", *(rng.randint(-20000, 20000) for _ in range(frames * channels)))


def read_wav(path_or_bytes):
    """(format tag, channels, rate, bits, fact frames or None, data) of a WAV we wrote."""
    raw = path_or_bytes if isinstance(path_or_bytes, bytes) else Path(path_or_bytes).read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE"
    assert struct.unpack_from("<I", raw, 4)[0] == len(raw) - 8
    pos, fact, fmt = 12, None, None
    while True:
        cid, size = raw[pos : pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        body = raw[pos + 8 : pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
            tag, channels, rate, byte_rate, block, bits = fmt
            assert block == channels * bits // 8 and byte_rate == rate * block
        elif cid == b"fact":
            (fact,) = struct.unpack("<I", body)
        elif cid == b"data":
            assert pos + 8 + size == len(raw)
            return fmt[0], fmt[1], fmt[2], fmt[5], fact, body
        pos += 8 + size


def reference(data, in_rate, in_channels, out_rate, out_channels, dtype):
    """The data chunk the CLI should write: one call over the whole input, silence after
    it, the filter's delay dropped from the front and the length floor(frames * R / in_rate)."""
    conv = sonoweave.Converter(in_rate, in_channels, out_rate, out_channels, dtype)
    out_frame = out_channels * (2 if dtype == "i16" else 4)
    frames = len(data) // (2 * in_channels)
    total = frames * out_rate // in_rate * out_frame
    skip = conv.latency_samples * out_frame
    pad = (conv.latency_samples + 1) * in_rate // out_rate + 2
    out = conv.process(data[: frames * 2 * in_channels]) + conv.process(bytes(pad * 2 * in_channels))
    assert len(out) >= skip + total
    return out[skip : skip + total]


class TestConversion:
    @pytest.mark.parametrize(
        "in_rate, in_channels, out_rate, out_channels, dtype, frames",
        [
            (48000, 2, 16000, None, "i16", 70001),  # several reads, channels kept
            (16000, 1, 48000, 2, "f32", 9999),
            (44100, 2, 48000, 1, "i16", 44100),
            (22050, 3, 22050, 1, "f32", 3001),  # equal rates: no filter, no delay
            (8000, 1, 11025, 1, "i16", 5),  # shorter than the filter's delay
            (8000, 1, 16000, 1, "i16", 0),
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
        tag, channels, rate, bits, fact, body = read_wav(tmp_path / "out.wav")
        channels_expected = out_channels or in_channels
        assert (channels, rate) == (channels_expected, out_rate)
        assert (tag, bits) == ((1, 16) if dtype == "i16" else (3, 32))
        expected = reference(data, in_rate, in_channels, out_rate, channels_expected, dtype)
        assert body == expected
        assert fact == (None if dtype == "i16" else len(body) // (channels * bits // 8))
        umask = os.umask(0)
        os.umask(umask)
        assert (tmp_path / "out.wav").stat().st_mode & 0o777 == 0o666 & ~umask
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "out.wav"]

    @pytest.mark.parametrize("in_rate, out_rate", [(16000, 48000), (48000, 16000), (44100, 48000)])
    def test_output_lines_up_with_the_input(self, tmp_path, in_rate, out_rate):
        frames, click = in_rate // 10, in_rate // 20
        data = bytearray(2 * frames)
        data[2 * click : 2 * click + 2] = struct.pack("<h", 30000)
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, in_rate), bytes(data)))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", out_rate, "--dtype", "f32")
        assert r.returncode == 0, r.stderr
        body = read_wav(tmp_path / "out.wav")[-1]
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
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 16000)
        assert r.returncode == 0, r.stderr
        assert read_wav(tmp_path / "out.wav")[-1] == reference(data, 32000, 2, 16000, 2, "i16")

    def test_pipes_match_files(self, tmp_path):
        r = cli(SAMPLE, tmp_path / "out.wav", "--rate", 16000, "--channels", 1)
        assert r.returncode == 0, r.stderr
        whole = (tmp_path / "out.wav").read_bytes()
        assert cli("-", "-", "--rate", 16000, "-c", 1, stdin=SAMPLE.read_bytes()).stdout == whole
        # A writer to a pipe cannot patch the data size: it is read to the end.
        data = SAMPLE.read_bytes()[44:]
        streamed = riff(fmt_chunk(2, 48000), data, data_size=0xFFFFFFFF)
        r = cli("-", "-", "--rate", 16000, "-c", 1, stdin=streamed)
        assert (r.returncode, r.stderr) == (0, b"")
        assert r.stdout == whole

    def test_in_place(self, tmp_path):
        expected = tmp_path / "expected.wav"
        assert cli(SAMPLE, expected, "--rate", 22050).returncode == 0
        target = tmp_path / "speech.wav"
        target.write_bytes(SAMPLE.read_bytes())
        assert cli(target, target, "--rate", 22050).returncode == 0
        assert target.read_bytes() == expected.read_bytes()

    def test_truncated_data_warns_and_converts_what_is_there(self, tmp_path):
        data = pcm(1000, 2)
        # Ends inside a frame: that frame is dropped, not completed with silence.
        truncated = riff(fmt_chunk(2, 16000), data + b"\xff\x7f\xff", data_size=8000)
        (tmp_path / "in.wav").write_bytes(truncated)
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 8000)
        assert r.returncode == 0
        assert b"warning" in r.stderr and b"4003 of 8000 bytes" in r.stderr
        assert read_wav(tmp_path / "out.wav")[-1] == reference(data, 16000, 2, 8000, 2, "i16")

    def test_huge_ratio_converts_in_bounded_calls(self, tmp_path):
        # 1 Hz to 131072 Hz: each input frame gives 131072 output frames.
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 1), pcm(40, 1)))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 131072)
        assert r.returncode == 0, r.stderr
        assert len(read_wav(tmp_path / "out.wav")[-1]) == 2 * 40 * 131072

    def test_console_script(self, tmp_path):
        script = Path(sysconfig.get_path("scripts")) / "sonoweave-convert"
        assert script.exists()
        r = subprocess.run([script, "--version"], capture_output=True, timeout=60)
        assert r.returncode == 0 and r.stdout.strip().endswith(sonoweave.__version__.encode())


class TestErrors:
    @pytest.mark.parametrize(
        "content, args, status, message",
        [
            (None, R16K, 1, "cannot open"),
            (b"not a wav file at all", R16K, 1, "not a WAV file"),
            (riff(fmt_chunk(1, 8000, bits=8), b"\x80" * 100), R16K, 1, "8-bit PCM audio; only 16-bit PCM"),
            (riff(fmt_chunk(1, 8000, tag=3, bits=32), bytes(400)), R16K, 1, "32-bit IEEE float audio"),
            (riff(fmt_chunk(1, 8000, tag=0xFFFE, bits=32, subtype=3), bytes(400)), R16K, 1, "IEEE float"),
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

    def test_missing_output_directory(self, tmp_path):
        r = cli(SAMPLE, tmp_path / "no" / "out.wav", "--rate", 16000)
        assert r.returncode == 1 and b"cannot write" in r.stderr

    @pytest.mark.skipif(sys.platform == "win32", reason="SIGINT cannot be sent to a child on Windows")
    def test_interrupt_leaves_nothing(self, tmp_path):
        out = tmp_path / "out.wav"
        proc = subprocess.Popen(
            [sys.executable, "-m", "sonoweave_cli", "-", out, "--rate", "16000"],
            stdin=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            proc.stdin.write(riff(fmt_chunk(1, 48000), pcm(10000, 1), data_size=0xFFFFFFFF))
            proc.stdin.flush()
            deadline = time.monotonic() + 30
            while not any(tmp_path.iterdir()):
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.01)
            time.sleep(0.2)  # now blocked reading the rest of the stream
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=30) == 130
            assert b"interrupted" in proc.stderr.read()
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
                [sys.executable, "-m", "sonoweave_cli", tmp_path / "in.wav", tmp_path / "out.wav", "-r", "16000"],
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
