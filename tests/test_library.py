"""sonoweave_io as a library: files, trees and streams converted in-process, without the
command line's main(), equal to what the command line makes."""

import io
import os
import random
import subprocess
import sys

import pytest

import sonoweave_io
from sonoweave_io import ConversionError, Settings, Stream, convert_file, convert_tree
from support import import_or_skip
from wavfiles import SAMPLE, cli, fmt_chunk, pcm, read_wav, riff

R16K = ["--rate", "16000"]


def test_a_file_as_the_command_line_makes_it(tmp_path):
    assert cli(SAMPLE, tmp_path / "cli.wav", *R16K, "-c", "2", "-t", "f32").returncode == 0
    done = convert_file(SAMPLE, tmp_path / "lib.wav", Settings(rate=16000, channels=2, dtype="f32"))
    assert (tmp_path / "lib.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()
    assert (done.frames, done.seconds, done.in_rate, done.in_channels, done.warnings) == (32000, 2.0, 48000, 2, ())
    buffer = io.BytesIO(b"kept")  # a file object gets the whole output from where it stands
    buffer.seek(4)
    convert_file(SAMPLE, buffer, Settings(rate=16000, channels=2, dtype="f32"))
    assert buffer.getvalue() == b"kept" + (tmp_path / "cli.wav").read_bytes()


def test_a_file_that_cannot_be_converted_raises_one_line_and_writes_nothing(tmp_path):
    cut = tmp_path / "cut.wav"
    cut.write_bytes(riff(fmt_chunk(1, 8000), pcm(100, 1), data_size=400))
    with pytest.raises(ConversionError, match=r"cut\.wav: data chunk truncated: 200 of 400 bytes$"):
        convert_file(cut, tmp_path / "out.wav", Settings(rate=16000))
    assert not (tmp_path / "out.wav").exists()
    kept = convert_file(cut, tmp_path / "out.wav", Settings(rate=16000, allow_truncated=True))
    assert kept.frames == 200 and kept.warnings == (f"{cut}: data chunk truncated: 200 of 400 bytes",)
    with pytest.raises(ConversionError, match="this tool writes WAV and FLAC, not .mp3"):
        convert_file(SAMPLE, tmp_path / "out.mp3", Settings(rate=16000))


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"rate": 0}, "rate must be from 1 to 4294967295, got 0"),
        ({"rate": 16000, "channels": 65536}, "channels must be from 1 to 65535, got 65536"),
        ({"rate": 16000, "channel": 0}, "channel must be from 1 to 65535, got 0"),
        ({"rate": 16000, "dtype": "f64"}, 'dtype must be "i16" or "f32", got \'f64\''),
        ({"rate": 16000, "format": "mp3"}, 'format must be "wav", "flac" or None, got \'mp3\''),
    ],
)
def test_settings_refuse_what_no_conversion_takes(fields, message):
    with pytest.raises(ValueError) as e:
        Settings(**fields)
    assert str(e.value) == message


def test_a_tree_with_the_command_lines_records(tmp_path):
    src = tmp_path / "in"
    (src / "d").mkdir(parents=True)
    (src / "a.wav").write_bytes(riff(fmt_chunk(2, 44100), pcm(4410, 2)))
    (src / "d" / "b.wav").write_bytes(riff(fmt_chunk(1, 8000), pcm(800, 1)))
    (src / "d" / "broken.wav").write_bytes(b"not audio")
    (src / "notes.txt").write_text("text")
    seen = []
    summary = convert_tree(src, tmp_path / "out", Settings(rate=16000), jobs=2, on_record=seen.append)
    assert (summary.converted, summary.skipped, summary.failed, summary.ignored) == (2, 0, 1, {".txt": 1})
    assert summary.seconds == pytest.approx(0.2)
    assert [r.path for r in summary.failures] == [os.path.join("d", "broken.wav")]
    assert sorted((r.path.replace(os.sep, "/"), r.status) for r in seen) == [
        ("a.wav", "converted"),
        ("d/b.wav", "converted"),
        ("d/broken.wav", "failed"),
    ]
    assert cli(src / "a.wav", tmp_path / "a.wav", *R16K).returncode == 0
    assert (tmp_path / "out" / "a.wav").read_bytes() == (tmp_path / "a.wav").read_bytes()
    again = convert_tree(src, tmp_path / "out", Settings(rate=16000), jobs=1)
    assert (again.converted, again.skipped, again.failed) == (0, 2, 1)


class TestStream:
    def test_any_cut_gives_the_command_lines_bytes(self, tmp_path):
        assert cli(SAMPLE, tmp_path / "cli.wav", *R16K).returncode == 0
        expected = read_wav(tmp_path / "cli.wav").data
        data = read_wav(SAMPLE).data
        rng = random.Random(5)
        stream = Stream(48000, 2, 16000)
        for _ in range(2):  # finish() leaves the stream ready for the next one
            out, at = [], 0
            while at < len(data):
                step = rng.choice([1, 3, 640, 1920, 7777])  # odd cuts split frames and samples
                out.append(stream.process(data[at : at + step]))
                at += step
            out.append(stream.finish())
            assert b"".join(out) == expected
            assert stream.frames_in == 0 and stream.frames_out == 0

    def test_float32_arrays_as_a_float_wav_converts(self, tmp_path):
        np = import_or_skip("numpy")
        x = np.random.default_rng(3).uniform(-1.2, 1.2, (4800, 2)).astype(np.float32)
        x[7, 1] = np.nan
        wav = tmp_path / "float.wav"
        wav.write_bytes(riff(fmt_chunk(2, 48000, tag=3, bits=32), x.tobytes()))
        assert cli(wav, tmp_path / "cli.wav", *R16K).returncode == 0
        stream = Stream(48000, 2, 16000)
        out = b"".join(stream.process(part) for part in np.array_split(x, 7)) + stream.finish()
        assert out == read_wav(tmp_path / "cli.wav").data

    def test_one_channel_of_two(self, tmp_path):
        np = import_or_skip("numpy")
        both = np.random.default_rng(4).integers(-20000, 20000, (8000, 2), dtype=np.int16)
        mono = tmp_path / "right.wav"
        mono.write_bytes(riff(fmt_chunk(1, 8000), both[:, 1].tobytes()))
        assert cli(mono, tmp_path / "cli.wav", *R16K).returncode == 0
        stream = Stream(8000, 2, 16000, channel=2)
        assert stream.process(both) + stream.finish() == read_wav(tmp_path / "cli.wav").data
        with pytest.raises(ValueError, match="channel 3 of a stream of 2 channels"):
            Stream(8000, 2, 16000, channel=3)


def test_importing_the_package_changes_no_signal_handler():
    code = (
        "import signal, sonoweave_io\n"
        "before = signal.getsignal(signal.SIGINT)\n"
        "from sonoweave_io import Settings, Stream, convert_file, convert_tree, cli\n"
        "print(signal.getsignal(signal.SIGINT) is before)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["True"], out.stderr
    assert sorted(sonoweave_io.__all__) == sorted(n for n in sonoweave_io.__all__ if hasattr(sonoweave_io, n))
