"""sonoweave-convert on FLAC, Ogg and MP3 (the formats extra), and without it."""

import json
import math
import os
import struct
from pathlib import Path

import pytest

from support import import_or_skip, message_lines
from wavfiles import cli, fmt_chunk, pcm, read_wav, riff

R16K = ["--rate", "16000"]
EXTRA = "needs the formats extra: pip install soundfile"


def tone(rate, channels, seconds, hz=440.0, amplitude=12000):
    frames = int(rate * seconds)
    samples = [round(amplitude * math.sin(2 * math.pi * hz * i / rate)) for i in range(frames)]
    return struct.pack(f"<{frames * channels}h", *(s for s in samples for _ in range(channels)))


def write(path, data, rate, channels, **kwargs):
    """Writes int16 frames through libsndfile, in the format the suffix names."""
    soundfile = import_or_skip("soundfile")
    np = import_or_skip("numpy")
    frames = np.frombuffer(data, "<i2").reshape(-1, channels)
    soundfile.write(str(path), frames, rate, **kwargs)


def samples(data):
    return struct.unpack(f"<{len(data) // 2}h", data)


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values))


@pytest.fixture
def speech_wav(tmp_path):
    path = tmp_path / "source.wav"
    path.write_bytes(riff(fmt_chunk(2, 44100), pcm(22050, 2, seed=3)))
    return path


def test_flac_input_converts_as_the_same_samples_in_a_wav(tmp_path, speech_wav):
    data = read_wav(speech_wav).data
    write(tmp_path / "x.flac", data, 44100, 2, subtype="PCM_16", format="FLAC")
    assert cli(speech_wav, tmp_path / "from_wav.wav", *R16K).returncode == 0
    r = cli(tmp_path / "x.flac", tmp_path / "from_flac.wav", *R16K)
    assert r.returncode == 0 and message_lines(r.stderr) == [], r.stderr
    assert (tmp_path / "from_flac.wav").read_bytes() == (tmp_path / "from_wav.wav").read_bytes()


@pytest.mark.parametrize(
    "name, rate, kwargs",
    [
        ("x.ogg", 22050, {"format": "OGG", "subtype": "VORBIS"}),
        ("x.opus", 48000, {"format": "OGG", "subtype": "OPUS"}),
        ("x.mp3", 44100, {"format": "MP3", "subtype": "MPEG_LAYER_III"}),
    ],
)
def test_lossy_input_keeps_its_length_and_level(tmp_path, name, rate, kwargs):
    soundfile = import_or_skip("soundfile")
    write(tmp_path / name, tone(rate, 1, 1.0), rate, 1, **kwargs)
    frames = soundfile.info(str(tmp_path / name)).frames
    r = cli(tmp_path / name, tmp_path / "out.wav", *R16K)
    assert r.returncode == 0, r.stderr
    out = read_wav(tmp_path / "out.wav")
    assert (out.rate, out.channels, out.bits) == (16000, 1, 16)
    assert len(out.data) // 2 == frames * 16000 // rate
    middle = samples(out.data)[2000:14000]
    assert abs(rms(middle) - 12000 / math.sqrt(2)) < 0.1 * 12000  # the tone, not noise or silence


def test_tags_become_info_chunks(tmp_path):
    soundfile = import_or_skip("soundfile")
    with soundfile.SoundFile(str(tmp_path / "x.flac"), "w", 16000, 1, "PCM_16", format="FLAC") as f:
        f.title = "A title"
        f.artist = "Someone"
        f.buffer_write(tone(16000, 1, 0.1), dtype="int16")
    assert cli(tmp_path / "x.flac", tmp_path / "out.wav", "--rate", "8000").returncode == 0
    chunks = dict(read_wav(tmp_path / "out.wav").chunks)
    assert chunks[b"LIST"] == b"INFO" + b"INAM\x08\x00\x00\x00A title\x00" + b"IART\x08\x00\x00\x00Someone\x00"


def test_flac_output_holds_the_wav_outputs_samples(tmp_path, speech_wav):
    soundfile = import_or_skip("soundfile")
    assert cli(speech_wav, tmp_path / "out.wav", *R16K).returncode == 0
    r = cli(speech_wav, tmp_path / "out.flac", *R16K, "--channels", "2")
    assert r.returncode == 0, r.stderr
    as_wav = cli(speech_wav, tmp_path / "two.wav", *R16K, "--channels", "2")
    assert as_wav.returncode == 0
    with soundfile.SoundFile(str(tmp_path / "out.flac")) as f:
        assert (f.format, f.subtype, f.samplerate, f.channels) == ("FLAC", "PCM_16", 16000, 2)
        decoded = bytes(f.buffer_read(dtype="int16"))
    assert decoded == read_wav(tmp_path / "two.wav").data
    # --format names the container whatever the suffix; a pipe cannot take FLAC.
    assert cli(speech_wav, tmp_path / "named.out", *R16K, "--format", "flac").returncode == 0
    assert (tmp_path / "named.out").read_bytes()[:4] == b"fLaC"
    piped = cli(speech_wav, "-", *R16K, "--format", "flac")
    assert piped.returncode == 1 and b"FLAC output needs a file" in piped.stderr


def test_a_tree_of_mixed_formats_to_flac(tmp_path, speech_wav):
    import_or_skip("soundfile")
    src = tmp_path / "in"
    (src / "d").mkdir(parents=True)
    data = read_wav(speech_wav).data
    write(src / "a.flac", data, 44100, 2, format="FLAC", subtype="PCM_16")
    write(src / "d" / "b.ogg", tone(22050, 1, 0.5), 22050, 1, format="OGG", subtype="VORBIS")
    (src / "d" / "c.wav").write_bytes(speech_wav.read_bytes())
    r = cli(src, tmp_path / "out", *R16K, "--format", "flac", "--report", "-")
    assert r.returncode == 0, r.stderr
    assert sorted(json.loads(line)["output"] for line in r.stdout.splitlines()) == ["a.flac", "d/b.flac", "d/c.flac"]
    for source, output in [("a.flac", "a.flac"), ("d/b.ogg", "d/b.flac"), ("d/c.wav", "d/c.flac")]:
        assert cli(src / source, tmp_path / "alone.flac", *R16K).returncode == 0
        assert (tmp_path / "out" / output).read_bytes() == (tmp_path / "alone.flac").read_bytes(), source


def test_without_the_extra_each_file_says_what_to_install(tmp_path, speech_wav):
    # A soundfile module that fails to import, ahead of any installed one.
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "soundfile.py").write_text("raise ImportError('no soundfile here')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(shadow), os.environ.get("PYTHONPATH", "")])}
    src = tmp_path / "in"
    src.mkdir()
    (src / "a.flac").write_bytes(b"fLaC" + bytes(100))
    (src / "b.wav").write_bytes(speech_wav.read_bytes())
    r = cli(src / "a.flac", tmp_path / "a.wav", *R16K, env=env)
    assert r.returncode == 1
    assert message_lines(r.stderr) == [f"sonoweave-convert: error: {src / 'a.flac'}: reading FLAC {EXTRA}"]
    r = cli(speech_wav, tmp_path / "out.flac", *R16K, env=env)
    assert (r.returncode, message_lines(r.stderr)) == (1, [f"sonoweave-convert: error: writing FLAC {EXTRA}"])
    r = cli(src, tmp_path / "out", *R16K, env=env)
    assert r.returncode == 1
    assert message_lines(r.stderr)[:-1] == [f"sonoweave-convert: error: {src / 'a.flac'}: reading FLAC {EXTRA}"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["b.wav"]
    assert not Path(tmp_path / "a.wav").exists()
