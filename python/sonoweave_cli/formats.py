"""Compressed audio for sonoweave-convert, through the optional soundfile package.

FLAC, Ogg (Vorbis, Opus) and MP3 input is decoded to int16 by libsndfile a block at a
time, and handed to convert() as a stream of 16-bit PCM with the format of a WavInput,
so memory stays flat as it does for a WAV. FLAC output takes the WAV that convert()
streams out, leaves its header and writes its samples through libsndfile's encoder.
WAV stays on the module's own reader, which streams from pipes and carries metadata.
"""

from __future__ import annotations

import importlib
import os
import struct
from types import ModuleType
from typing import TYPE_CHECKING, Any, BinaryIO, Literal

from .wav import UNKNOWN_SIZE, Dtype, WavError, WavInput

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

# Suffixes of the files that libsndfile decodes for us (compared in lower case).
DECODED_SUFFIXES = frozenset({".flac", ".ogg", ".oga", ".opus", ".mp3"})
WAV_SUFFIXES = frozenset({".wav", ".wave"})
AUDIO_SUFFIXES = DECODED_SUFFIXES | WAV_SUFFIXES

OutputFormat = Literal["wav", "flac"]

EXTRA_HINT = 'pip install "sonoweave[formats]"'
FLAC_MAX_CHANNELS = 8
FLAC_MAX_RATE = 655350  # the largest rate a FLAC STREAMINFO block states exactly

# Tags libsndfile reads, as the LIST/INFO chunk ids a WAV carries them in.
_INFO_IDS = {
    "title": b"INAM",
    "artist": b"IART",
    "album": b"IPRD",
    "tracknumber": b"ITRK",
    "genre": b"IGNR",
    "date": b"ICRD",
    "comment": b"ICMT",
    "copyright": b"ICOP",
    "software": b"ISFT",
}
MAX_TAG_BYTES = 1 << 16  # a longer tag is not carried over


def is_decoded(path: str) -> bool:
    """Whether `path` names a file read through libsndfile rather than as a WAV."""
    return os.path.splitext(path)[1].lower() in DECODED_SUFFIXES


def _soundfile(what: str) -> ModuleType:
    """The soundfile module, or a WavError that names the extra that brings it."""
    try:
        return importlib.import_module("soundfile")
    except (ImportError, OSError):  # OSError: the package is there, its libsndfile is not
        raise WavError(f"{what} needs the formats extra: {EXTRA_HINT}") from None


def preload() -> None:
    """Imports soundfile (and numpy beneath it) now, if it is there: a parent that forks
    workers then imports it once for all of them."""
    try:
        _soundfile("")
    except WavError:
        pass


def _format_name(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    return {".flac": "FLAC", ".mp3": "MP3", ".opus": "Opus"}.get(suffix, "Ogg")


class DecodedInput:
    """The int16 frames of a compressed file, read like a stream of 16-bit PCM: each
    read returns whole frames, at least one, and never more than the file declares."""

    def __init__(self, sound: Any, frames: int) -> None:
        self._sound = sound
        self._frame = 2 * int(sound.channels)
        self._left = frames

    def read(self, n: int = -1) -> bytes:
        frames = self._left if n < 0 else min(self._left, max(1, n // self._frame))
        if frames <= 0:
            return b""
        data = bytes(self._sound.buffer_read(frames, dtype="int16"))
        got = len(data) // self._frame
        self._left = self._left - got if got else 0
        return data

    read1 = read

    def close(self) -> None:
        self._sound.close()


def open_decoded(path: str, name: str) -> tuple[DecodedInput, WavInput]:
    """Opens a FLAC, Ogg or MP3 file; its stream of int16 frames and their format."""
    soundfile = _soundfile(f"{name}: reading {_format_name(path)}")
    try:
        sound = soundfile.SoundFile(path)
    except FileNotFoundError as e:
        raise WavError(f"cannot open {name}: {e.strerror}") from None
    except (RuntimeError, OSError, soundfile.LibsndfileError) as e:
        reason = getattr(e, "error_string", None) or str(e)
        raise WavError(f"{name}: cannot decode: {reason}") from None
    try:
        channels, rate, frames = int(sound.channels), int(sound.samplerate), int(sound.frames)
        if channels <= 0 or rate <= 0 or frames < 0 or channels > 0xFFFF:
            raise WavError(f"{name}: cannot decode: {channels} channels at {rate} Hz")
        info = _info_chunk(sound)
    except BaseException:
        sound.close()
        raise
    wav = WavInput(channels, rate, 16, False, frames * 2 * channels, [info] if info else [])
    return DecodedInput(sound, frames), wav


def _info_chunk(sound: Any) -> bytes:
    """The file's tags as one LIST/INFO chunk, empty when it has none."""
    body = b""
    for key, chunk_id in _INFO_IDS.items():
        text = getattr(sound, key, "") or ""
        value = text.encode("utf-8", "replace")[:MAX_TAG_BYTES] + b"\0"
        if len(value) > 1:
            body += chunk_id + struct.pack("<I", len(value)) + value + b"\0" * (len(value) & 1)
    if not body:
        return b""
    return b"LIST" + struct.pack("<I", 4 + len(body)) + b"INFO" + body


def check_flac_output(rate: int, channels: int, dtype: Dtype, output: str) -> None:
    """Refuses what a FLAC file cannot hold, and a FLAC output with no file behind it."""
    _soundfile("writing FLAC")
    if dtype != "i16":
        raise WavError("FLAC holds integer samples: --dtype f32 needs a WAV output")
    if channels > FLAC_MAX_CHANNELS:
        raise WavError(f"FLAC holds at most {FLAC_MAX_CHANNELS} channels, not {channels}")
    if rate > FLAC_MAX_RATE:
        raise WavError(f"FLAC holds rates up to {FLAC_MAX_RATE} Hz, not {rate}")
    if output == "-":
        raise WavError("FLAC output needs a file: its header is written last")


class FlacSink:
    """Takes the WAV that convert() streams out (header first, in one write; then the
    samples; then any chunks after them) and writes its samples into `dst` as 16-bit
    FLAC. It is not seekable, so convert() treats it as a stream."""

    def __init__(self, dst: BinaryIO, rate: int, channels: int) -> None:
        soundfile = _soundfile("writing FLAC")
        self._frame = 2 * channels
        self._encoder = soundfile.SoundFile(
            dst, "w", samplerate=rate, channels=channels, format="FLAC", subtype="PCM_16"
        )
        self._data: int | None = -1  # sample bytes still to come; -1 before the header, None: to the end
        self._carry = b""

    def seekable(self) -> bool:
        return False

    def flush(self) -> None:
        pass

    def write(self, data: ReadableBuffer) -> int:
        view = memoryview(data).cast("B")
        if self._data == -1:
            self._data = _data_size(bytes(view))
            return len(view)
        if self._data is not None:
            view = view[: self._data]
            self._data -= len(view)
        chunk = self._carry + bytes(view) if self._carry else bytes(view)
        whole = len(chunk) - len(chunk) % self._frame
        if whole:
            self._encoder.buffer_write(chunk[:whole], dtype="int16")
        self._carry = chunk[whole:]
        return len(memoryview(data).cast("B"))

    def close(self) -> None:
        self._encoder.close()


def _data_size(header: bytes) -> int | None:
    """The data chunk's size in a header wav_header() made, None when it is unknown."""
    if header[:4] == b"RF64":
        # ds64 follows RIFF/WAVE: its id and size, the RIFF size, then the data size.
        return int(struct.unpack_from("<Q", header, 20)[0])
    (size,) = struct.unpack_from("<I", header, len(header) - 4)
    return None if size == UNKNOWN_SIZE else int(size)
