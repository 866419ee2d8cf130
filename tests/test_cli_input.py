"""sonoweave-convert's reading side: RF64 input, other containers refused, bounded metadata,
and the conversion of float and wide integer samples to int16, in pure Python and by numpy."""

import io
import math
import os
import random
import struct
import subprocess
import sys
from fractions import Fraction

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sonoweave_io import samples
from sonoweave_io import wav as wavmod
from support import import_or_skip, linux_only, message_lines, unless_sanitized
from wavfiles import FMT, STEREO, chunk, cli, fmt_chunk, info, read_wav, reference, riff

# A warning here (numpy's on a cast of NaN, say) would reach the tool's standard error.
pytestmark = pytest.mark.filterwarnings("error")


def rf64(fmt, data, *, form=b"RF64", before=b"", after=b"", data_size=None, riff_size=None, table=()):
    """An RF64 file: the data chunk's size field is 0xFFFFFFFF and the ds64 chunk holds it.
    `table` lists (chunk id, size) entries for other chunks whose size field is 0xFFFFFFFF."""
    entries = b"".join(cid + struct.pack("<Q", size) for cid, size in table)
    ds64_len = 8 + 28 + len(entries)
    rest = before + fmt + b"data\xff\xff\xff\xff" + data + after
    size = len(data) if data_size is None else data_size
    whole = 4 + ds64_len + len(rest) if riff_size is None else riff_size
    ds64 = chunk(b"ds64", struct.pack("<QQQI", whole, size, 0, len(table)) + entries)
    return form + b"\xff\xff\xff\xff" + b"WAVE" + ds64 + rest


def oversized(cid, body):
    """A chunk whose size field is 0xFFFFFFFF: its size is in the ds64 table."""
    return cid + b"\xff\xff\xff\xff" + body + b"\0" * (len(body) & 1)


def convert(tmp_path, through, wav, *args):
    """Runs 16 kHz stereo `wav` to 8 kHz stereo through a file or a pipe."""
    if through == "pipe":
        return cli("-", tmp_path / "out.wav", "-r", 8000, "-c", 2, *args, stdin=wav)
    (tmp_path / "in.wav").write_bytes(wav)
    return cli(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 8000, "-c", 2, *args)


TITLE, NOTE = info(b"take 1\0"), info(b"odd\0x")


class TestRf64:
    @pytest.mark.parametrize("through", ["file", "pipe"])
    @pytest.mark.parametrize(
        "make",
        [
            lambda: rf64(FMT, STEREO, before=TITLE, after=NOTE),
            lambda: rf64(FMT, STEREO, form=b"BW64", before=TITLE, after=NOTE),
            # Oversized chunks before and after the data, their sizes from the ds64 table.
            lambda: rf64(
                FMT,
                STEREO,
                before=oversized(b"axml", b"<a/>x") + TITLE,
                after=oversized(b"chna", b"\1\0\1") + NOTE,
                table=[(b"axml", 5), (b"chna", 3)],
            ),
            # A RIFF file with the slot for a ds64 chunk reserved by a JUNK chunk.
            lambda: riff(FMT, STEREO, before=chunk(b"JUNK", bytes(28)) + TITLE, after=NOTE),
        ],
        ids=["rf64", "bw64", "ds64-table", "riff-junk-slot"],
    )
    def test_read_like_riff(self, tmp_path, make, through):
        r = convert(tmp_path, through, make())
        assert (r.returncode, message_lines(r.stderr)) == (0, [])
        out = read_wav(tmp_path / "out.wav")
        assert out.data == reference(STEREO, 16000, 2, 8000, 2, "i16")
        assert [chunk(cid, body) for cid, body in out.chunks if cid == b"LIST"] == [TITLE, NOTE]

    @pytest.mark.parametrize(
        "through, wav, status, message, used",
        [
            # A file whose ds64 does not match its length: the data runs to its end.
            ("file", rf64(FMT, STEREO, data_size=8000), 0, "", STEREO),
            ("file", rf64(FMT, STEREO, data_size=0, riff_size=0), 0, "", STEREO),
            ("file", rf64(FMT, STEREO, data_size=2000, riff_size=0), 0, "", STEREO),
            # A ds64 written before the data it counts, to a pipe: read to the end.
            ("pipe", rf64(FMT, STEREO, data_size=0), 0, "", STEREO),
            ("pipe", rf64(FMT, STEREO, data_size=(1 << 64) - 1), 0, "", STEREO),
            # From a pipe a real size is trusted: what follows is a trailing chunk, and
            # data shorter than its size is truncated.
            ("pipe", rf64(FMT, STEREO, data_size=2000, after=NOTE), 0, "", STEREO[:2000]),
            (
                "pipe",
                rf64(FMT, STEREO, data_size=8000),
                1,
                "error: <stdin>: data chunk truncated: 4000 of 8000 bytes; {OUT} holds what was there"
                " (--allow-truncated accepts it)",
                STEREO,
            ),
        ],
        ids=["file-long", "file-unpatched", "file-short-unpatched", "pipe-0", "pipe-all-ones", "pipe-short", "pipe-truncated"],
    )
    def test_sizes_that_disagree(self, tmp_path, through, wav, status, message, used):
        r = convert(tmp_path, through, wav)
        expected = f"sonoweave-convert: {message}\n".format(OUT=tmp_path / "out.wav") if message else ""
        assert (r.returncode, message_lines(r.stderr)) == (status, expected.splitlines())
        assert read_wav(tmp_path / "out.wav").data == reference(used, 16000, 2, 8000, 2, "i16")

    def test_data_beyond_4_gib(self):
        size = 5 << 30
        header = rf64(FMT, b"", data_size=size)
        wav = wavmod.read_header(io.BytesIO(header), "x.wav")  # no file behind it: a pipe
        assert (wav.data_bytes, wav.channels, wav.rate) == (size, 2, 16000)


ONLY = "; only RIFF/RF64 WAV can be read"


class TestOtherContainers:
    @pytest.mark.parametrize(
        "start, message",
        [
            (b"riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\0\0" + bytes(40), "a Wave64 file" + ONLY),
            (b"RIFX\0\0\0\x24WAVEfmt ", "a big-endian (RIFX) file" + ONLY),
            (b"FORM\0\0\0\x24AIFFCOMM", "an AIFF file" + ONLY),
            (b"FORM\0\0\0\x24AIFCFVER", "an AIFF-C file" + ONLY),
            (b"fLaC\0\0\0\x22" + bytes(40), "a FLAC file" + ONLY),
            (b"OggS\0\2" + bytes(40), "an Ogg file" + ONLY),
            (b"caff\0\1\0\0desc", "a CAF file" + ONLY),
            (b"ID3\4\0\0\0\0\0\0" + bytes(40), "an MP3 file" + ONLY),
            (b"\xff\xfb\x90\x64" + bytes(40), "an MP3 file" + ONLY),
            (b"\xff\xf1\x50\x80" + bytes(40), "not a WAV file (no RIFF/WAVE header)"),  # AAC: layer 0
            (b"RIFF\0\0\0\0AVI LIST", "not a WAV file (no RIFF/WAVE header)"),
            (b"RIFF", "not a WAV file (no RIFF/WAVE header)"),
            (b"RF64\xff\xff\xff\xffWAVEfmt \x10\0\0\0", "RF64 file without a ds64 chunk"),
            (b"BW64\xff\xff\xff\xffWAVE", "BW64 file without a ds64 chunk"),
            (b"RF64\xff\xff\xff\xffWAVEds64\x10\0\0\0" + bytes(16), "malformed ds64 chunk (16 bytes)"),
            (b"RF64\xff\xff\xff\xffWAVEds64\x1c\0\0\0" + bytes(20), "truncated ds64 chunk"),
        ],
    )
    def test_refused_by_name(self, start, message):
        with pytest.raises(wavmod.WavError) as e:
            wavmod.read_header(io.BytesIO(start), "in.wav")
        assert str(e.value) == f"in.wav: {message}"

    def test_refusal_leaves_no_output(self, tmp_path):
        import_or_skip("soundfile")
        (tmp_path / "in.wav").write_bytes(b"fLaC" + bytes(40))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "-r", 8000)
        # Told by its content, it goes to the FLAC decoder, which finds no stream in it.
        assert r.returncode == 1
        assert message_lines(r.stderr) == [
            f"sonoweave-convert: error: {tmp_path / 'in.wav'}: cannot decode as FLAC: File contains data in an unimplemented format."
        ]
        assert not (tmp_path / "out.wav").exists()


MIB = 1 << 20


class TestCarriedMetadata:
    @pytest.mark.parametrize("through", ["file", "pipe"])
    @pytest.mark.parametrize(
        "before_sizes, after_sizes",
        [
            ([300_000] * 3, [200_000, 100_000, 5_000, 50]),  # the bound is reached after the data
            ([300_000, 700_000, 200_000, 40], [40]),  # in the header: a small chunk after it is dropped too
            ([MIB + 2], [40, 40]),  # one chunk over the bound alone
        ],
    )
    def test_the_first_chunks_up_to_the_bound(self, tmp_path, through, before_sizes, after_sizes):
        # Whole chunks of the sizes given; a LIST that is not INFO is never carried nor counted.
        before, after = ([info(bytes(n - 20)) for n in sizes] for sizes in (before_sizes, after_sizes))
        other = chunk(b"LIST", b"adtl" + bytes(500_000))
        r = convert(tmp_path, through, riff(FMT, STEREO, before=other + b"".join(before), after=b"".join(after) + other))
        kept: list[bytes] = []
        for c in before + after:
            if sum(map(len, kept)) + len(c) > MIB:
                break
            kept.append(c)
        dropped = [len(c) - 8 for c in (before + after)[len(kept) :]]
        what = f"LIST chunk of {dropped[0]} bytes" if len(dropped) == 1 else (
            f"{len(dropped)} LIST chunks of {sum(dropped)} bytes in all"
        )
        name = "<stdin>" if through == "pipe" else tmp_path / "in.wav"
        expected = f"sonoweave-convert: warning: {name}: {what} not carried over (over 1 MiB)\n"
        assert (r.returncode, message_lines(r.stderr)) == (0, expected.splitlines())
        out = read_wav(tmp_path / "out.wav")
        assert [chunk(cid, body) for cid, body in out.chunks if cid == b"LIST"] == kept
        assert out.data == reference(STEREO, 16000, 2, 8000, 2, "i16")

    @linux_only
    @unless_sanitized("AddressSanitizer's quarantine keeps freed memory resident")
    @pytest.mark.parametrize("through", ["file", "pipe"])
    def test_memory_stays_flat_for_any_amount(self, tmp_path, through):
        big = info(bytes(MIB - 20))  # carried alone; after the first, every one is dropped

        def peak_rss(count):
            """The CLI's peak resident memory in KiB and its standard error, on an input with
            `count` chunks of 1 MiB before and after the data, from a file or a pipe."""
            pieces = [b"RIFF\0\0\0\0WAVE", FMT, *[big] * count, chunk(b"data", STEREO), *[big] * count]
            args = [sys.executable, "-m", "sonoweave_io", "-", tmp_path / "out.wav", "-r", "8000"]
            if through == "file":
                with open(tmp_path / "in.wav", "wb") as f:
                    f.writelines(pieces)
                args[3] = tmp_path / "in.wav"
            proc = subprocess.Popen(args, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
            if through == "pipe":
                proc.stdin.writelines(pieces)
            proc.stdin.close()
            with proc.stderr:
                err = proc.stderr.read()
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            assert proc.returncode == 0, err
            return usage.ru_maxrss, err

        base, _ = peak_rss(0)
        many, err = peak_rss(32)
        assert many - base < 16 * 1024
        assert err.endswith(f": 63 LIST chunks of {63 * (MIB - 8)} bytes in all not carried over (over 1 MiB)\n".encode())
        assert err.count(b"\n") == 1


# ---- float and wide integer samples to int16 ----------------------------------------------

FLOAT_FORMAT = {"f32": "f", "f64": "d"}
WIDTH = {"s24": 3, "s32": 4}


def expected_int16(fmt, data):
    """The int16 samples for `data`, by exact rational arithmetic: scaled to 16 bits
    (x 32768 for floats, / 2**(bits-16) for integers), rounded half to even, clipped; NaN 0."""
    if fmt in FLOAT_FORMAT:
        values = struct.unpack(f"<{len(data) // struct.calcsize(FLOAT_FORMAT[fmt])}{FLOAT_FORMAT[fmt]}", data)
        scaled = [0 if math.isnan(v) else v * math.inf if math.isinf(v) else Fraction(v) * 32768 for v in values]
    else:
        width = WIDTH[fmt]
        ints = [int.from_bytes(data[i : i + width], "little", signed=True) for i in range(0, len(data), width)]
        scaled = [Fraction(x, 1 << (8 * width - 16)) for x in ints]
    return [32767 if x >= 32767 else -32768 if x <= -32768 else round(x) for x in scaled]


def conversions(fmt):
    """The pure-Python and the numpy conversion of one format."""
    if fmt in FLOAT_FORMAT:
        width = struct.calcsize(FLOAT_FORMAT[fmt])
        return (lambda d: samples.float_to_int16(d, width)), (lambda d: samples.float_to_int16_numpy(d, width))
    width = WIDTH[fmt]
    return (lambda d: samples.wide_to_int16(d, width)), (lambda d: samples.wide_to_int16_numpy(d, width))


def bits_of(code, *patterns):
    """Floats given by their bit patterns."""
    size = "I" if code == "f" else "Q"
    return struct.unpack(f"<{len(patterns)}{code}", struct.pack(f"<{len(patterns)}{size}", *patterns))


EDGE_SCALED = [0.5, -0.5, 1.5, -1.5, 2.5, 32766.5, 32767.4, 32767.5, 32767.6, 32768, 32768.5, -32767.5,
               -32768.4, -32768.5, -32769, 65535.5, 1e6, -1e6]
EDGE_FLOATS = {
    "f32": [x / 32768 for x in EDGE_SCALED] + [
        math.inf, -math.inf, math.nan, -0.0, 1e-45, -1e-45, 1.2e-38, 3.4e38, -3.4e38, 0.99999994, -0.99999994,
        *bits_of("f", 0x7F800001, 0xFFC00123, 0x7FFFFFFF),  # NaN payloads, signalling and quiet
    ],
    "f64": [x / 32768 for x in EDGE_SCALED] + [
        math.inf, -math.inf, math.nan, -0.0, 5e-324, -5e-324, 2.2e-308, 1e308, -1.7976931348623157e308,
        0.5 / 32768 + 2**-60, 1.5 / 32768 - 2**-60,  # next to ties
        *bits_of("d", 0x7FF0000000000001, 0xFFF8000000001234, 0x7FFFFFFFFFFFFFFF),
    ],
}
EDGE_INTS = {
    # Ties around even and odd results, both signs; the top, where rounding clips; the bottom.
    "s24": [128, 384, -128, -384, 127, 129, -129, 0x7FFF7F, 0x7FFF80, 0x7FFFFF, -(1 << 23), -(1 << 23) + 128],
    "s32": [1 << 15, 3 << 15, -(1 << 15), -(3 << 15), (1 << 15) - 1, (1 << 15) + 1, 0x7FFF7FFF, 0x7FFF8000,
            0x7FFFFFFF, -(1 << 31), -(1 << 31) + (1 << 15)],
}


def edge_data(fmt):
    if fmt in FLOAT_FORMAT:
        values = EDGE_FLOATS[fmt]
        return struct.pack(f"<{len(values)}{FLOAT_FORMAT[fmt]}", *values)
    return b"".join(x.to_bytes(WIDTH[fmt], "little", signed=True) for x in EDGE_INTS[fmt])


class TestSampleConversion:
    @pytest.mark.parametrize("fmt", ["f32", "f64", "s24", "s32"])
    def test_edge_values(self, fmt):
        import_or_skip("numpy")
        data = edge_data(fmt)
        expected = expected_int16(fmt, data)
        for convert_with in conversions(fmt):
            assert list(struct.unpack(f"<{len(expected)}h", convert_with(data))) == expected

    def test_the_model_itself(self):
        # A few results by hand, so that the model cannot drift with the code.
        data = struct.pack("<7f", 0.5 / 32768, 1.5 / 32768, 32767.5 / 32768, -32768.5 / 32768, math.nan, -math.inf, 1.0)
        assert expected_int16("f32", data) == [0, 2, 32767, -32768, 0, -32768, 32767]
        assert expected_int16("s24", edge_data("s24")) == [0, 2, 0, -2, 0, 1, -1, 32767, 32767, 32767, -32768, -32768]

    @settings(max_examples=300, deadline=None)
    @given(fmt=st.sampled_from(["f32", "f64", "s24", "s32"]), raw=st.binary(max_size=800))
    def test_paths_agree_on_any_bytes(self, fmt, raw):
        import_or_skip("numpy")
        size = WIDTH.get(fmt) or struct.calcsize(FLOAT_FORMAT[fmt])
        data = raw[: len(raw) - len(raw) % size]
        pure, fast = conversions(fmt)
        assert pure(data) == fast(data)
        assert list(struct.unpack(f"<{len(data) // size}h", pure(data))) == expected_int16(fmt, data)

    def test_long_random_runs(self):
        import_or_skip("numpy")
        rng = random.Random(7)
        for fmt in ("f32", "f64", "s24", "s32"):
            pure, fast = conversions(fmt)
            data = rng.randbytes(24 * 5000)
            assert pure(data) == fast(data)


class TestNumpyChoice:
    @pytest.mark.parametrize(
        "setting, floating, data_bytes, calls, expected",
        [
            # By the input's length: declared, or converted so far where it is unknown.
            (None, True, 4 * samples.NUMPY_MIN_FLOAT_SAMPLES - 4, 1, ["pure"]),
            (None, True, 4 * samples.NUMPY_MIN_FLOAT_SAMPLES, 1, ["numpy"]),
            (None, False, 4 * samples.NUMPY_MIN_WIDE_SAMPLES - 4, 1, ["pure"]),
            (None, False, 4 * samples.NUMPY_MIN_WIDE_SAMPLES, 1, ["numpy"]),
            (None, True, None, 3, ["pure", "numpy", "numpy"]),
            # Forced either way.
            ("0", True, 1 << 40, 1, ["pure"]),
            ("1", False, 8, 1, ["numpy"]),
        ],
    )
    def test_numpy_once_it_pays(self, monkeypatch, setting, floating, data_bytes, calls, expected):
        import_or_skip("numpy")
        if setting is None:
            monkeypatch.delenv("SONOWEAVE_CLI_NUMPY", raising=False)
        else:
            monkeypatch.setenv("SONOWEAVE_CLI_NUMPY", setting)
        used = set()
        for name in ("float_to_int16", "wide_to_int16"):
            monkeypatch.setattr(samples, name, lambda data, width: used.add("pure") or b"")
            monkeypatch.setattr(samples, name + "_numpy", lambda data, width: used.add("numpy") or b"")
        wav = wavmod.WavInput(1, 8000, 32, floating, data_bytes)
        # Where the size is unknown, the second call passes the least length.
        chunk = bytes(4 * samples.NUMPY_MIN_FLOAT_SAMPLES * 2 // 3)
        paths = []
        for _ in range(calls):
            used.clear()
            wav.to_int16(chunk)
            paths.append(used.copy())
        assert paths == [{path} for path in expected]

    @pytest.mark.parametrize("setting", ["0", "1", "numpy missing"])
    @pytest.mark.parametrize("fmt", ["f32", "f64", "s24", "s32"])
    def test_through_the_tool(self, tmp_path, fmt, setting):
        data = edge_data(fmt)
        tag, bits = (3, 8 * struct.calcsize(FLOAT_FORMAT[fmt])) if fmt in FLOAT_FORMAT else (1, 8 * WIDTH[fmt])
        (tmp_path / "in.wav").write_bytes(riff(fmt_chunk(1, 8000, tag=tag, bits=bits), data))
        env = {"SONOWEAVE_CLI_NUMPY": "1" if setting == "numpy missing" else setting}
        if setting == "numpy missing":
            (tmp_path / "hide" / "numpy").mkdir(parents=True)
            (tmp_path / "hide" / "numpy" / "__init__.py").write_text("raise ImportError('no numpy here')\n")
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "hide"), os.environ.get("PYTHONPATH")]))
        r = cli(tmp_path / "in.wav", tmp_path / "out.wav", "--rate", 8000, env=env)
        assert (r.returncode, message_lines(r.stderr)) == (0, [])
        out = read_wav(tmp_path / "out.wav").data
        assert list(struct.unpack(f"<{len(out) // 2}h", out)) == expected_int16(fmt, data)
