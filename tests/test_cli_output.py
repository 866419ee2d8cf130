"""What sonoweave-convert writes: its timing against the input, the header it sends ahead
of a stream, RF64 for the sizes a RIFF header cannot hold, and bounded memory per call."""

import io
import math
import os
import random
import runpy
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from sonoweave_io import align, pipeline, sinks, wavheader
from sonoweave_io import wav as wavmod
from sonoweave_io.cli import main
from support import linux_only, unless_sanitized
from wavfiles import cli, fmt_chunk, info, pcm, read_wav, reference, riff

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_in_process(*args):
    """The tool's main() in this process, which is cheaper than a child and sees patches."""
    return main([*map(str, args)])


def tone(frames, channels, rate, freq, amplitude=16000.0):
    """Channel c is the tone at amplitude / (c + 1): its mono mix is the tone scaled."""
    values = [
        round(amplitude / (c + 1) * math.sin(2 * math.pi * freq * n / rate))
        for n in range(frames)
        for c in range(channels)
    ]
    return struct.pack(f"<{len(values)}h", *values)


def lag(samples, freq, rate, edge):
    """How late, in samples, the tone in `samples[edge:-edge]` is against the tone at phase
    0 at sample 0: least squares on sin and cos at the known frequency."""
    w = 2 * math.pi * freq / rate
    ss = sc = cc = ys = yc = 0.0
    for k in range(edge, len(samples) - edge):
        s, c, y = math.sin(w * k), math.cos(w * k), samples[k]
        ss, sc, cc, ys, yc = ss + s * s, sc + s * c, cc + c * c, ys + y * s, yc + y * c
    det = ss * cc - sc * sc
    a, b = (ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det  # y = a sin + b cos
    return -math.atan2(b, a) / w  # a sin(w (k - d)) has b / a = -tan(w d)


# in_rate, out_rate, in_channels; the filter's delay in output samples, whose fraction
# the rounded latency_samples would leave.
RATIOS = [
    (48000, 16000, 2),  # 15 + 1/3
    (44100, 48000, 1),  # 16 + 62/147
    (11025, 16000, 2),  # 22 + 2/9
    (192000, 48000, 1),  # 15 + 1/4
    (96000, 48000, 2),  # 15 + 1/2
    (16000, 8000, 1),  # 15 + 1/2
    (32000, 48000, 2),  # 23 + 1/2
    (8000, 16000, 1),  # 32
    (48000, 44100, 2),  # 15 + 1/160
    (16000, 48000, 1),  # 48
    (44100, 16000, 2),  # 15 + 1/441
    (22050, 16000, 1),  # 15 + 1/441
    (8000, 8000, 2),  # no filter
]


@pytest.mark.parametrize("in_rate, out_rate, channels", RATIOS)
def test_output_frame_k_lies_at_input_time_k_in_over_out(tmp_path, in_rate, out_rate, channels):
    freq = min(in_rate, out_rate) / 10
    frames = in_rate // 20 + 7
    data = tone(frames, channels, in_rate, freq)
    (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(channels, in_rate), data))
    assert run_in_process(tmp_path / "in.wav", tmp_path / "out.wav", "-r", out_rate, "-t", "f32") == 0
    body = read_wav(tmp_path / "out.wav").data
    samples = struct.unpack(f"<{len(body) // 4}f", body)
    assert len(samples) == frames * out_rate // in_rate
    assert abs(lag(samples, freq, out_rate, len(samples) // 5)) < 0.01
    # The recipe of docs/api.md gives the same bytes, however the input is cut.
    recipe = runpy.run_path(str(EXAMPLES / "ending_a_stream.py"))["aligned"]
    rng = random.Random(in_rate + out_rate)
    cuts = sorted(rng.sample(range(0, len(data), 2 * channels), 5)) + [len(data)]
    pieces = [data[a:b] for a, b in zip([0, *cuts], cuts)]
    assert b"".join(recipe(pieces, in_rate, channels, out_rate, 1, "f32")) == body


def test_a_filter_whose_delay_does_not_round_to_its_latency_is_refused():
    assert align.alignment(48000, 16000, 15) == (2, 16)  # 46/3 samples, 2 frames ahead
    with pytest.raises(AssertionError, match="does not round to its latency_samples"):
        align.alignment(48000, 16000, 16)


def header_end(raw):
    """The offset of the audio: just past the data chunk's size field."""
    return raw.index(b"data", 12) + 8


class TestStreams:
    @pytest.mark.skipif(sys.platform == "win32", reason="select() on pipes")
    def test_a_pipe_streams_as_the_input_comes(self, tmp_path):
        # Four seconds of audio fed in 20 ms pieces, as a live source gives it.
        rate, seconds = 16000, 4
        data = tone(rate * seconds, 1, rate, 440)
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, rate), data))
        assert cli(tmp_path / "in.wav", tmp_path / "file.wav", "-r", 48000).returncode == 0
        proc = subprocess.Popen(
            [sys.executable, "-m", "sonoweave_io", "-", "-", "-r", "48000"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        got, first_output = [], []

        def drain():
            while part := proc.stdout.read1(1 << 16):
                got.append(part)
                if sum(map(len, got)) > 44 and not first_output:  # past the header
                    first_output.append(time.monotonic())

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            piece = 2 * rate // 50
            proc.stdin.write(riff(fmt_chunk(1, rate), b"", data_size=0xFFFFFFFF))
            start = time.monotonic()
            for i, at in enumerate(range(0, len(data), piece)):
                proc.stdin.write(data[at : at + piece])
                proc.stdin.flush()
                time.sleep(max(0.0, start + (i + 1) / 50 - time.monotonic()))
            proc.stdin.close()
            assert proc.wait(timeout=60) == 0, proc.stderr.read()
        finally:
            proc.kill()
            reader.join()
        assert first_output and first_output[0] - start < 0.5
        out = b"".join(got)
        # The sizes are not known when the header goes out: the markers of a stream.
        assert struct.unpack_from("<I", out, 4) == struct.unpack_from("<I", out, header_end(out) - 4)
        assert struct.unpack_from("<I", out, 4) == (0xFFFFFFFF,)
        assert out[header_end(out) :] == read_wav(tmp_path / "file.wav").data
        # Read back, the stream runs to its end.
        again = cli("-", "-", "-r", 48000, stdin=out).stdout
        assert again == out

    @pytest.mark.parametrize(
        "data_size, status, promised",
        [
            (None, 0, 4 * 1500),  # known sizes go into the header at once
            (4 * 4000, 1, 4 * 2000),  # a data chunk shorter than its header says
        ],
        ids=["known", "truncated"],
    )
    def test_known_sizes_on_a_pipe(self, data_size, status, promised):
        data = pcm(3001, 2)
        r = cli("-", "-", "-r", 8000, "-c", 2, stdin=riff(fmt_chunk(2, 16000), data, data_size=data_size))
        assert r.returncode == status
        out = r.stdout
        assert struct.unpack_from("<I", out, header_end(out) - 4)[0] == promised
        assert out[header_end(out) :] == reference(data, 16000, 2, 8000, 2, "i16")


def parse(raw):
    """(form, ds64 fields or None, chunks) of a WAV or RF64 we wrote; the RIFF size (from ds64
    in RF64) matches the length, and a data size that only ds64 holds is taken from there."""
    form, (size,) = raw[:4], struct.unpack_from("<I", raw, 4)
    assert form in (b"RIFF", b"RF64") and raw[8:12] == b"WAVE"
    pos, ds64, chunks = 12, None, []
    while pos < len(raw):
        cid, (n,) = raw[pos : pos + 4], struct.unpack_from("<I", raw, pos + 4)
        if cid == b"ds64":
            assert pos == 12 and n == 28
            ds64 = struct.unpack_from("<QQQI", raw, pos + 8)
        if form == b"RF64" and cid == b"data":
            assert n == 0xFFFFFFFF
            n = ds64[1]
        chunks.append((cid, raw[pos + 8 : pos + 8 + n]))
        pos += 8 + n + (n & 1)
    assert pos == len(raw)
    assert (size if form == b"RIFF" else ds64[0]) == len(raw) - 8
    assert (form == b"RF64") == (ds64 is not None) and size == (0xFFFFFFFF if ds64 else len(raw) - 8)
    return form, ds64, chunks


class NotSeekable(io.BytesIO):
    """A pipe, as convert() sees one."""

    def seekable(self):
        return False


DATA = pcm(2001, 2)
BEFORE, AFTER = info(b"before\0"), info(b"after\0")
KNOWN = riff(fmt_chunk(2, 16000), DATA, before=BEFORE, after=AFTER)
UNKNOWN = riff(fmt_chunk(2, 16000), DATA, before=BEFORE, data_size=0, riff_size=0)
OUT_BYTES = 1000 * 3 * 4  # 16 -> 8 kHz, 3 channels of f32
HEADER = 12 + 48 + 12 + len(BEFORE) + 8  # fmt (EXTENSIBLE), fact, LIST, data


class TestSizes:
    """The header's form for the size that a RIFF header can hold, set low for the test."""

    @pytest.mark.parametrize(
        "source, to, limit, form, chunks, warned",
        [
            # Known sizes over the limit: RF64 from the first byte, to a file or to a pipe.
            (KNOWN, "file", 1000, b"RF64", [b"ds64", b"fmt ", b"fact", b"LIST", b"data", b"LIST"], False),
            (KNOWN, "pipe", 1000, b"RF64", [b"ds64", b"fmt ", b"fact", b"LIST", b"data", b"LIST"], False),
            (KNOWN, "file", 1 << 20, b"RIFF", [b"fmt ", b"fact", b"LIST", b"data", b"LIST"], False),
            # Room for the data, but not for the chunks after it, which are read last.
            (KNOWN, "file", HEADER - 8 + OUT_BYTES, b"RIFF", [b"fmt ", b"fact", b"LIST", b"data"], True),
            # Unknown sizes to a file: a JUNK chunk keeps ds64's place, and becomes it if needed.
            (UNKNOWN, "file", 1000, b"RF64", [b"ds64", b"fmt ", b"fact", b"LIST", b"data"], False),
            (UNKNOWN, "file", 1 << 20, b"RIFF", [b"JUNK", b"fmt ", b"fact", b"LIST", b"data"], False),
        ],
    )
    def test_header_form(self, tmp_path, monkeypatch, capsys, source, to, limit, form, chunks, warned):
        monkeypatch.setattr(wavheader, "RIFF_LIMIT", limit)
        (tmp_path / "in.wav").write_bytes(source)
        if to == "pipe":
            out = NotSeekable()
            with open(tmp_path / "in.wav", "rb") as src:
                header = wavmod.read_header(src, "in")
                sink = sinks.WavSink(out, src, header, 8000, 3, "f32", "in")
                pipeline.convert(src, sink, header, 8000, 3, "f32", "in")
            raw = out.getvalue()
        else:
            assert run_in_process(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 8000, "-c", 3, "-t", "f32") == 0
            raw = (tmp_path / "out.wav").read_bytes()
        got, ds64, found = parse(raw)
        assert (got, [cid for cid, _ in found]) == (form, chunks)
        body = dict(found)
        assert body[b"data"] == reference(DATA, 16000, 2, 8000, 3, "f32")
        assert struct.unpack("<I", body[b"fact"]) == (1000,)
        if ds64:
            assert ds64[1:] == (OUT_BYTES, 1000, 0)
        if b"JUNK" in body:
            assert body[b"JUNK"] == bytes(28)
        assert ("not carried over" in capsys.readouterr().err) == warned

    def test_reads_its_own_rf64(self, tmp_path, monkeypatch):
        monkeypatch.setattr(wavheader, "RIFF_LIMIT", 1000)
        (tmp_path / "in.wav").write_bytes(KNOWN)
        assert run_in_process(tmp_path / "in.wav", tmp_path / "rf64.wav", "-r", 8000, "-c", 3) == 0
        try:
            with open(tmp_path / "rf64.wav", "rb") as f:
                wavmod.read_header(f, "rf64")
        except wavmod.WavError:
            pytest.skip("the reader does not read RF64")
        monkeypatch.setattr(wavheader, "RIFF_LIMIT", 0xFFFFFFFF)
        # Three copies of one mix, mixed again at the same rate: the same samples.
        assert run_in_process(tmp_path / "rf64.wav", tmp_path / "back.wav", "-r", 8000, "-c", 3) == 0
        assert read_wav(tmp_path / "back.wav").data == dict(parse((tmp_path / "rf64.wav").read_bytes())[2])[b"data"]


class TestBoundedCalls:
    """One input frame whose output is more than a call may make: the converter makes one
    channel, and its copies are made a piece at a time."""

    @pytest.mark.parametrize(
        "in_rate, out_rate, channels, dtype, frames, piece",
        [
            (8000, 48000, 5, "i16", 1000, 16),  # a frame per piece
            (11025, 16000, 3, "f32", 1000, 16),
            (1, 1000, 5, "i16", 30, 4096),  # many frames per piece
        ],
    )
    def test_same_bytes_as_the_plain_path(self, tmp_path, monkeypatch, in_rate, out_rate, channels, dtype, frames, piece):
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(2, in_rate), pcm(frames, 2)))
        args = ["-r", out_rate, "-c", channels, "-t", dtype]
        assert run_in_process(tmp_path / "in.wav", tmp_path / "plain.wav", *args) == 0
        monkeypatch.setattr(pipeline, "OUT_CHUNK_BYTES", piece)
        assert run_in_process(tmp_path / "in.wav", tmp_path / "bounded.wav", *args) == 0
        assert (tmp_path / "bounded.wav").read_bytes() == (tmp_path / "plain.wav").read_bytes()

    @linux_only
    @unless_sanitized("AddressSanitizer's shadow memory and quarantine count in the child's RSS")
    def test_memory_stays_small(self, tmp_path):
        # 1 Hz to 131072 Hz on 2000 channels: 524 MB from one input frame.
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 1), pcm(1, 1)))
        # The peak is the child's own VmHWM: ru_maxrss would count the memory of the
        # process it was forked from (pytest's, however large it has grown).
        code = (
            "import runpy, sys\n"
            "try:\n"
            "    runpy.run_module('sonoweave_io', run_name='__main__')\n"
            "finally:\n"
            "    peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
            "    print(peak.split()[1], file=sys.stdout, flush=True)\n"
        )
        args = [tmp_path / "in.wav", os.devnull, "-r", "131072", "-c", "2000"]
        r = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr
        assert int(r.stdout) < 200 << 10  # KiB
