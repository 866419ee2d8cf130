"""WAV files made and read for the tests, and the command line run as a process: the
helpers every test of the tool shares."""

import math
import os
import random
import select
import signal
import stat
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import sonoweave

SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "speech.wav"
R16K = ["--rate", "16000"]
GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
posix_only = pytest.mark.skipif(sys.platform == "win32", reason="POSIX modes, symlinks and signals")


def cli(*args, stdin=None, stdout_file=subprocess.PIPE, env=None):
    return subprocess.run(
        [sys.executable, "-m", "sonoweave_io", *map(str, args)],
        input=stdin,
        stdout=stdout_file,
        stderr=subprocess.PIPE,
        timeout=60,
        env=None if env is None else {**os.environ, **env},
    )


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + b"\0" * (len(body) & 1)


def fmt_chunk(channels, rate, *, tag=1, bits=16, subtype=None):
    block = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    if subtype is not None:  # WAVE_FORMAT_EXTENSIBLE: cbSize, valid bits, channel mask, GUID
        body += struct.pack("<HHIH", 22, bits, 0, subtype) + GUID_TAIL
    return chunk(b"fmt ", body)


def riff(fmt, data, *, before=b"", data_size=None, after=b"", riff_size=None):
    size = len(data) if data_size is None else data_size
    chunks = before + fmt + b"data" + struct.pack("<I", size) + data + after
    size = 4 + len(chunks) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + b"WAVE" + chunks


def pcm(frames, channels, seed=1):
    rng = random.Random(seed)
    return struct.pack(f"<{frames * channels}h", *(rng.randint(-20000, 20000) for _ in range(frames * channels)))


def info(text):
    return chunk(b"LIST", b"INFO" + chunk(b"INAM", text))


@dataclass
class Wav:
    tag: int  # the subformat's tag when the format is WAVE_FORMAT_EXTENSIBLE
    extensible: bool
    channels: int
    rate: int
    bits: int
    mask: int | None
    fact: int | None
    data: bytes
    chunks: list = field(default_factory=list)  # (id, body) in file order


def read_wav(path_or_bytes):
    """A WAV we wrote, every field checked against the others."""
    raw = path_or_bytes if isinstance(path_or_bytes, bytes) else Path(path_or_bytes).read_bytes()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE"
    assert struct.unpack_from("<I", raw, 4)[0] == len(raw) - 8
    pos, chunks = 12, []
    while pos < len(raw):
        cid, size = raw[pos : pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        chunks.append((cid, raw[pos + 8 : pos + 8 + size]))
        pos += 8 + size + (size & 1)
    assert pos == len(raw)
    found = dict(chunks)
    tag, channels, rate, byte_rate, block, bits = struct.unpack_from("<HHIIHH", found[b"fmt "])
    assert block == channels * bits // 8 and byte_rate == rate * block
    mask = None
    if tag == 0xFFFE:
        cb, valid, mask, tag = struct.unpack_from("<HHIH", found[b"fmt "], 16)
        assert (cb, valid, found[b"fmt "][26:]) == (22, bits, GUID_TAIL)
    fact = struct.unpack("<I", found[b"fact"])[0] if b"fact" in found else None
    return Wav(tag, mask is not None, channels, rate, bits, mask, fact, found[b"data"], chunks)


def lead_and_drop(in_rate, out_rate):
    """The recipe of docs/api.md: input frames of silence before a stream and output frames
    dropped from its front, which line output frame k up with input time k * in_rate / out_rate."""
    if in_rate == out_rate:
        return 0, 0
    up, down = out_rate // math.gcd(in_rate, out_rate), in_rate // math.gcd(in_rate, out_rate)
    lag = 16 * max(up, down) + 1 - down
    lead = -(lag + down) * pow(up, -1, down) % down
    return lead, (lag + lead * up) // down


def reference(data, in_rate, in_channels, out_rate, out_channels, dtype):
    """The data chunk the CLI should write: one call over silence, the whole input and
    silence after it, the delay dropped from the front and the length floor(frames * R / in_rate)."""
    conv = sonoweave.Converter(in_rate, in_channels, out_rate, out_channels, dtype)
    out_frame = out_channels * (2 if dtype == "i16" else 4)
    frames = len(data) // (2 * in_channels)
    total = frames * out_rate // in_rate * out_frame
    lead, drop = lead_and_drop(in_rate, out_rate)
    pad = -(-(drop + 1) * in_rate // out_rate) - lead
    silence = bytes(2 * in_channels * lead)
    out = conv.process(silence + data[: frames * 2 * in_channels] + bytes(pad * 2 * in_channels))
    assert len(out) >= (drop * out_frame) + total
    return out[drop * out_frame : drop * out_frame + total]


STEREO = pcm(1000, 2)
FMT = fmt_chunk(2, 16000)


def converted(path, mode=None):
    assert read_wav(path).data == reference(STEREO, 16000, 2, 8000, 1, "i16")
    if mode is not None:
        assert stat.S_IMODE(path.stat().st_mode) == mode


class HeldRun:
    """A directory run whose report goes to a pipe of one page that the test reads: while
    the test does not read, the run is held mid-way (the parent blocks writing its report,
    handing out nothing more, and each worker finishes only the files already handed to
    it), however fast the files go. Linux: the pipe is shrunk by F_SETPIPE_SZ."""

    LINE_BYTES = 512  # the least length of a report line for a file of held_names()

    def __init__(self):
        import fcntl

        self._read, self._write = os.pipe()
        self.capacity = fcntl.fcntl(self._write, fcntl.F_SETPIPE_SZ, 4096)
        self.run = None

    def most_done(self, tasks_per_worker, jobs=2):
        """The most files done while the test holds the run after reading one line: those
        whose lines the pipe holds, the one read, the one blocked, and the workers' own."""
        return self.capacity // self.LINE_BYTES + 2 + jobs * tasks_per_worker

    @staticmethod
    def held_names(count):
        """Relative paths of over 250 bytes: a report line names its file twice."""
        return [f"s{i // 8}/{'x' * 240}/f{i:02d}.wav" for i in range(count)]

    def start(self, src, out, *args, stderr, **popen):
        self.run = subprocess.Popen(
            [sys.executable, "-m", "sonoweave_io", src, out, *args, "--report", "-"],
            stdout=self._write,
            stderr=stderr,
            start_new_session=True,
            **popen,
        )
        os.close(self._write)
        return self.run

    def line(self):
        """One report line, a byte at a time so that nothing after it leaves the pipe."""
        line = b""
        while not line.endswith(b"\n"):
            assert select.select([self._read], [], [], 60)[0], "nothing came down the pipe"
            byte = os.read(self._read, 1)
            assert byte, f"the pipe ended after {line!r}"
            line += byte
        return line

    def rest(self):
        """The report's lines to its end (every writer gone)."""
        data = b""
        while True:
            assert select.select([self._read], [], [], 60)[0], "the pipe was never closed"
            if not (chunk := os.read(self._read, 65536)):
                return data.splitlines()
            data += chunk

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._read)
        if self.run is not None and self.run.poll() is None:
            os.killpg(self.run.pid, signal.SIGKILL)
            self.run.wait()
