"""WAV reading and writing for sonoweave-convert: RIFF chunks, sample formats, headers.

Reads RIFF WAV and its 64-bit form (RF64, and BW64 of the same layout) forward only, so a
pipe works as well as a file, in memory bounded for any header. Every input format is
turned into the interleaved little-endian int16 that `sonoweave.Converter` takes.
"""

from __future__ import annotations

import os
import stat
import struct
from dataclasses import dataclass, field
from typing import BinaryIO

from .errors import ConversionError
from .samples import numpy_pays, to_int16

WAVE_FORMAT_PCM = 0x0001
WAVE_FORMAT_IEEE_FLOAT = 0x0003
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# Bytes 2..15 of every KSDATAFORMAT_SUBTYPE_* GUID; bytes 0..1 carry the format tag.
SUBTYPE_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
# The largest fmt chunk a WAV can hold: 18 bytes of WAVEFORMATEX and cbSize extra bytes.
MAX_FMT_BYTES = 18 + 0xFFFF
# Data sizes that writers put in a header they could not patch (a pipe, a killed recorder);
# the last is the 64-bit one of a ds64 chunk.
PLACEHOLDER_SIZES = frozenset({0, 0x7FFFF000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, (1 << 64) - 1})
# LIST/INFO chunks, whole, carried over from one input: header and trailing chunks together.
# From the first that does not fit on, they are skipped, never held.
MAX_CARRIED_BYTES = 1 << 20
SKIP_BYTES = 1 << 18  # read size when skipping a chunk
# ds64: riffSize, dataSize and sampleCount (64 bits each), then a table of that many
# (chunk id, 64-bit size) entries. Entries past this size are skipped.
DS64_FIXED_BYTES = 28
MAX_DS64_BYTES = DS64_FIXED_BYTES + 12 * 1024
_OVERSIZED = 0xFFFFFFFF  # a chunk size field whose real value is in the ds64 chunk
_FORMAT_NAMES = {0x0002: "ADPCM", 0x0006: "A-law", 0x0007: "mu-law", 0x0011: "IMA ADPCM", 0x0055: "MP3"}

class WavError(ConversionError):
    """Input that is not a WAV this module reads, or an output format a WAV cannot hold."""


class OtherFormat(WavError):
    """A WAV whose samples this module does not read (mu-law, A-law, ADPCM...), or another
    container: libsndfile may read it."""


def read_exact(stream: BinaryIO, n: int) -> bytes:
    """n bytes, or fewer only at the end of the stream (pipes return short reads)."""
    parts: list[bytes] = []
    while n > 0:
        part = stream.read(n)
        if not part:
            break
        parts.append(part)
        n -= len(part)
    return b"".join(parts)


def _skip(stream: BinaryIO, n: int) -> int:
    """Reads past n bytes; returns how many there were."""
    done = 0
    while done < n:
        part = stream.read(min(n - done, SKIP_BYTES))
        if not part:
            break
        done += len(part)
    return done


@dataclass
class _Carried:
    """An input's LIST/INFO chunks against MAX_CARRIED_BYTES, for the one warning that
    tells what was dropped."""

    kept: int = 0  # bytes of whole chunks carried over
    dropped: int = 0  # chunks skipped
    dropped_bytes: int = 0  # their sizes
    warning: str | None = None  # as given to the list of warnings

    def warn(self, name: str, warnings: list[str]) -> None:
        """Adds the warning, or brings the one given before up to date."""
        if not self.dropped:
            return
        if self.dropped == 1:
            what = f"LIST chunk of {self.dropped_bytes} bytes"
        else:
            what = f"{self.dropped} LIST chunks of {self.dropped_bytes} bytes in all"
        text = f"{name}: {what} not carried over (over 1 MiB)"
        if self.warning in warnings:
            warnings[warnings.index(self.warning)] = text
        else:
            warnings.append(text)
        self.warning = text


@dataclass
class WavInput:
    """The format of an input WAV and the chunks to carry over, known once its header is read."""

    channels: int
    rate: int
    bits: int  # container size of one sample: 8, 16, 24, 32 or 64
    floating: bool
    data_bytes: int | None  # None: the data runs to the end of the stream
    info: list[bytes] = field(default_factory=list[bytes])  # whole LIST/INFO chunks before the data
    warnings: list[str] = field(default_factory=list[str])
    # RF64: the sizes of chunks after the data whose size field is 0xFFFFFFFF, by chunk id.
    chunk_sizes: dict[bytes, list[int]] = field(default_factory=dict[bytes, list[int]])
    carried: _Carried = field(default_factory=_Carried)  # LIST/INFO chunks against the bound
    riff_size: int | None = None  # as the header states it (RF64: its ds64 chunk)
    _seen: int = field(default=0, init=False, repr=False, compare=False)  # bytes converted
    _numpy: bool = field(default=False, init=False, repr=False, compare=False)  # from now on

    @property
    def block_align(self) -> int:
        return self.channels * self.bits // 8

    def to_int16(self, data: bytes) -> bytes:
        """Whole frames of this format as int16: rounded to nearest (ties to even), clipped."""
        if self.bits > 16 and not self._numpy:
            self._seen += len(data)
            length = self._seen if self.data_bytes is None else self.data_bytes
            self._numpy = numpy_pays(self.floating, length // (self.bits // 8))
        return to_int16(data, self.bits, self.floating, self._numpy)


_SUPPORTED = "integer PCM of 8, 16, 24 or 32 bits and float of 32 or 64 bits"


def _parse_fmt(body: bytes, name: str) -> tuple[int, int, int, bool]:
    """(channels, rate, bits, floating) of a fmt chunk this module reads; WavError otherwise."""
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", body)
    if tag == WAVE_FORMAT_EXTENSIBLE and len(body) >= 40:
        subtype = body[24:40]
        if subtype[2:] == SUBTYPE_GUID_TAIL:
            tag = int.from_bytes(subtype[:2], "little")
    floating = tag == WAVE_FORMAT_IEEE_FLOAT
    if not (tag == WAVE_FORMAT_PCM and bits in (8, 16, 24, 32) or floating and bits in (32, 64)):
        if tag == WAVE_FORMAT_PCM:
            kind = "PCM"
        elif floating:
            kind = "IEEE float"
        else:
            kind = _FORMAT_NAMES.get(tag, f"format 0x{tag:04x}")
        raise OtherFormat(f"{name}: {bits}-bit {kind} audio; only {_SUPPORTED} can be read")
    if channels == 0 or rate == 0 or block_align != channels * bits // 8:
        raise WavError(
            f"{name}: malformed fmt chunk ({channels} channels, {rate} Hz, "
            f"{block_align} bytes per frame)"
        )
    return channels, rate, bits, floating


def _regular_file_size(stream: BinaryIO) -> int | None:
    """The size of the file behind `stream` if it is a regular file read from its start."""
    try:
        st = os.fstat(stream.fileno())
        if stat.S_ISREG(st.st_mode) and stream.tell() == 0:
            return st.st_size
    except (OSError, ValueError, AttributeError):
        pass
    return None


# The 16-byte GUID that opens a Wave64 file: "riff" and these 12 bytes.
_WAVE64_GUID_TAIL = bytes.fromhex("2e91cf11a5d628db04c10000")


def _container_name(start: bytes) -> str | None:
    """What other container the first 12 bytes of a file are, if it is a known one."""
    if start[:4] == b"riff" and start[4:12] == _WAVE64_GUID_TAIL[:8]:
        return "a Wave64 file"
    if start[:4] == b"RIFX":
        return "a big-endian (RIFX) file"
    if start[:4] == b"FORM" and start[8:12] in (b"AIFF", b"AIFC"):
        return "an AIFF file" if start[8:12] == b"AIFF" else "an AIFF-C file"
    if start[:4] == b"fLaC":
        return "a FLAC file"
    if start[:4] == b"OggS":
        return "an Ogg file"
    if start[:4] == b"caff":
        return "a CAF file"
    # An ID3 tag, or an MPEG audio frame: 11 sync bits, a version, then a layer other than 0.
    frame = len(start) > 1 and start[0] == 0xFF and start[1] & 0xE0 == 0xE0 and start[1] & 0x06 != 0
    if start[:3] == b"ID3" or frame:
        return "an MP3 file"
    return None


@dataclass
class _Ds64:
    """The 64-bit sizes of an RF64 file, from its ds64 chunk."""

    riff_size: int
    data_size: int
    table: dict[bytes, list[int]]  # sizes of other chunks whose size field is _OVERSIZED, in order


def _read_ds64(stream: BinaryIO, form: str, name: str) -> tuple[_Ds64, int]:
    """The ds64 chunk that must open an RF64 file, and the bytes it took."""
    head = read_exact(stream, 8)
    if len(head) < 8 or head[:4] != b"ds64":
        raise WavError(f"{name}: {form} file without a ds64 chunk")
    (size,) = struct.unpack_from("<I", head, 4)
    if size < DS64_FIXED_BYTES:
        raise WavError(f"{name}: malformed ds64 chunk ({size} bytes)")
    padded = size + (size & 1)
    body = read_exact(stream, min(padded, MAX_DS64_BYTES))
    if len(body) < DS64_FIXED_BYTES:
        raise WavError(f"{name}: truncated ds64 chunk")
    _skip(stream, padded - len(body))
    riff_size, data_size, _, entries = struct.unpack_from("<QQQI", body)
    table: dict[bytes, list[int]] = {}
    end = min(size, len(body))
    for at in range(DS64_FIXED_BYTES, DS64_FIXED_BYTES + 12 * entries, 12):
        if at + 12 > end:
            break
        table.setdefault(body[at : at + 4], []).append(struct.unpack_from("<Q", body, at + 4)[0])
    return _Ds64(riff_size, data_size, table), 8 + padded


def _chunk_size(chunk_id: bytes, size: int, table: dict[bytes, list[int]]) -> int:
    """The size of a chunk other than data, from the ds64 table where its field is _OVERSIZED."""
    if size == _OVERSIZED and table.get(chunk_id):
        return table[chunk_id].pop(0)
    return size


def _read_info(stream: BinaryIO, size: int, carried: _Carried) -> bytes | None:
    """The whole LIST chunk (header, body, pad byte) whose 8-byte header was just read, or
    None when it is skipped: not INFO, or over the bound (counted in `carried`). Short
    at the end of the stream."""
    padded = size + (size & 1)
    form = read_exact(stream, min(4, padded))
    if size < 4 or form != b"INFO":
        _skip(stream, padded - len(form))
        return None
    whole = 8 + padded
    if carried.dropped or carried.kept + whole > MAX_CARRIED_BYTES:
        if 4 + _skip(stream, padded - 4) >= size:
            carried.dropped += 1
            carried.dropped_bytes += size
        return None
    body = read_exact(stream, padded - 4)
    if 4 + len(body) < size:
        return None
    carried.kept += whole
    return b"LIST" + struct.pack("<I", size) + form + body[: size - 4] + b"\x00" * (size & 1)


def read_header(stream: BinaryIO, name: str) -> WavInput:
    """Reads the RIFF or RF64 header up to the start of the audio data."""
    file_size = _regular_file_size(stream)
    riff = read_exact(stream, 12)
    form = riff[:4].decode("latin-1")
    if riff[8:12] != b"WAVE" or form not in ("RIFF", "RF64", "BW64"):
        other = _container_name(riff)
        if other is not None:
            raise OtherFormat(f"{name}: {other}; only RIFF/RF64 WAV can be read")
        raise WavError(f"{name}: not a WAV file (no RIFF/WAVE header)")
    (riff_size,) = struct.unpack_from("<I", riff, 4)
    pos = 12
    ds64: _Ds64 | None = None
    if form != "RIFF":
        ds64, taken = _read_ds64(stream, form, name)
        riff_size = ds64.riff_size
        pos += taken
    table = {} if ds64 is None else ds64.table
    fmt: tuple[int, int, int, bool] | None = None
    info: list[bytes] = []
    warnings: list[str] = []
    carried = _Carried()
    while True:
        head = read_exact(stream, 8)
        if len(head) < 8:
            raise WavError(f"{name}: no {'data' if fmt else 'fmt'} chunk")
        chunk_id = head[:4]
        (size,) = struct.unpack("<I", head[4:])
        pos += 8
        if chunk_id == b"data":
            if fmt is None:
                raise WavError(f"{name}: data chunk before the fmt chunk")
            from_ds64 = ds64 is not None and size == _OVERSIZED
            if ds64 is not None and from_ds64:
                size = ds64.data_size
            data_bytes: int | None = size
            # A size that a writer may have left unpatched, and any ds64 size in a file that
            # can be checked, is trusted only from a file whose RIFF size was patched to
            # match its length (a header its writer finished) and that holds the data.
            if size in PLACEHOLDER_SIZES or (from_ds64 and file_size is not None):
                finished = file_size is not None and riff_size + 8 in (file_size, file_size - 1)
                if not (finished and file_size is not None and pos + size <= file_size):
                    data_bytes = None
            carried.warn(name, warnings)
            return WavInput(
                *fmt, data_bytes, info, warnings, chunk_sizes=table, carried=carried, riff_size=riff_size
            )
        size = _chunk_size(chunk_id, size, table)
        padded = size + (size & 1)
        if chunk_id == b"fmt ":
            if not 16 <= size <= MAX_FMT_BYTES:
                raise WavError(f"{name}: malformed fmt chunk ({size} bytes)")
            body = read_exact(stream, padded)
            if len(body) < size:
                raise WavError(f"{name}: truncated fmt chunk")
            fmt = _parse_fmt(body[:size], name)
        elif chunk_id == b"LIST":
            chunk = _read_info(stream, size, carried)
            if chunk is not None:
                info.append(chunk)
        else:
            _skip(stream, padded)
        pos += padded


def read_trailing_info(
    stream: BinaryIO, name: str, warnings: list[str], wav: WavInput | None = None
) -> list[bytes]:
    """The LIST/INFO chunks after a data chunk of known size, read to the end of the stream.

    `wav`, the input's header, carries its chunks' share of MAX_CARRIED_BYTES and its RF64
    chunk sizes over; without it these chunks have a bound, and a warning, of their own.
    """
    carried = _Carried() if wav is None else wav.carried
    table: dict[bytes, list[int]] = {} if wav is None else wav.chunk_sizes
    info: list[bytes] = []
    while True:
        head = read_exact(stream, 8)
        if len(head) < 8:
            break
        size = _chunk_size(head[:4], struct.unpack("<I", head[4:])[0], table)
        if head[:4] == b"LIST":
            chunk = _read_info(stream, size, carried)
            if chunk is not None:
                info.append(chunk)
        elif _skip(stream, size + (size & 1)) < size:
            break
    carried.warn(name, warnings)
    return info
