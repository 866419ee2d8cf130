"""sonoweave-convert: convert a 16-bit PCM WAV file to another rate, channel count and encoding.

    sonoweave-convert IN.wav OUT.wav --rate R [--channels C] [--dtype i16|f32]

The input streams through one `sonoweave.Converter` in chunks, so memory stays flat
for any length. The filter's delay is taken out: output frame k lies at the time of
input frame k * in_rate / R, and the output has floor(frames * R / in_rate) frames.
"-" reads standard input or writes standard output. A failed or interrupted run
leaves no output file behind. On a terminal, standard error shows progress for long
inputs and a summary at the end; otherwise only errors are printed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import struct
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import BinaryIO, Literal

import sonoweave

PROG = "sonoweave-convert"

CHUNK_BYTES = 1 << 18  # input bytes per process() call, at most
OUT_CHUNK_BYTES = 1 << 22  # output bytes per process() call, about (at least one frame in)
PROGRESS_MIN_SECONDS = 30.0  # shorter inputs convert without a progress line
PROGRESS_INTERVAL = 0.1  # seconds between redraws

WAVE_FORMAT_PCM = 0x0001
WAVE_FORMAT_IEEE_FLOAT = 0x0003
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# Bytes 2..15 of every KSDATAFORMAT_SUBTYPE_* GUID; bytes 0..1 carry the format tag.
_SUBTYPE_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
# A data size that a writer to a pipe could not patch: read to the end of the stream.
UNKNOWN_SIZE = 0xFFFFFFFF
# The largest fmt chunk a WAV can hold: 18 bytes of WAVEFORMATEX and cbSize extra bytes.
MAX_FMT_BYTES = 18 + 0xFFFF

Dtype = Literal["i16", "f32"]
Fill = Callable[[BinaryIO], None]  # writes a whole WAV into a seekable file


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 1."""


@dataclass(frozen=True)
class WavInput:
    channels: int
    rate: int
    data_bytes: int | None  # None: the data runs to the end of the stream


def _read_exact(stream: BinaryIO, n: int) -> bytes:
    """n bytes, or fewer only at the end of the stream (pipes return short reads)."""
    parts: list[bytes] = []
    while n > 0:
        part = stream.read(n)
        if not part:
            break
        parts.append(part)
        n -= len(part)
    return b"".join(parts)


def _skip(stream: BinaryIO, n: int) -> None:
    while n > 0:
        part = stream.read(min(n, CHUNK_BYTES))
        if not part:
            return
        n -= len(part)


_FORMAT_NAMES = {WAVE_FORMAT_IEEE_FLOAT: "IEEE float", 0x0006: "A-law", 0x0007: "mu-law"}


def _parse_fmt(body: bytes, name: str) -> tuple[int, int]:
    """(channels, rate) of a fmt chunk that describes 16-bit PCM; CliError otherwise."""
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", body)
    if tag == WAVE_FORMAT_EXTENSIBLE and len(body) >= 40:
        subtype = body[24:40]
        if subtype[2:] == _SUBTYPE_GUID_TAIL:
            tag = int.from_bytes(subtype[:2], "little")
    if tag != WAVE_FORMAT_PCM or bits != 16:
        kind = "PCM" if tag == WAVE_FORMAT_PCM else _FORMAT_NAMES.get(tag, f"format 0x{tag:04x}")
        raise CliError(f"{name}: {bits}-bit {kind} audio; only 16-bit PCM WAV input is supported")
    if channels == 0 or rate == 0 or block_align != 2 * channels:
        raise CliError(
            f"{name}: malformed fmt chunk ({channels} channels, {rate} Hz, "
            f"{block_align} bytes per frame)"
        )
    return channels, rate


def read_header(stream: BinaryIO, name: str) -> WavInput:
    """Reads the RIFF header up to the start of the audio data.

    Reads forward only, so a pipe works as well as a file.
    """
    riff = _read_exact(stream, 12)
    if len(riff) < 12 or riff[:4] != b"RIFF" or riff[8:12] != b"WAVE":
        raise CliError(f"{name}: not a WAV file (no RIFF/WAVE header)")
    fmt: tuple[int, int] | None = None
    while True:
        head = _read_exact(stream, 8)
        if len(head) < 8:
            raise CliError(f"{name}: no {'data' if fmt else 'fmt'} chunk")
        chunk_id = head[:4]
        (size,) = struct.unpack("<I", head[4:])
        if chunk_id == b"fmt ":
            if not 16 <= size <= MAX_FMT_BYTES:
                raise CliError(f"{name}: malformed fmt chunk ({size} bytes)")
            body = _read_exact(stream, size + (size & 1))
            if len(body) < size:
                raise CliError(f"{name}: truncated fmt chunk")
            fmt = _parse_fmt(body[:size], name)
        elif chunk_id == b"data":
            if fmt is None:
                raise CliError(f"{name}: data chunk before the fmt chunk")
            return WavInput(fmt[0], fmt[1], None if size == UNKNOWN_SIZE else size)
        else:
            _skip(stream, size + (size & 1))


def sample_bytes(dtype: Dtype) -> int:
    return 2 if dtype == "i16" else 4


def check_output_format(rate: int, channels: int, dtype: Dtype) -> None:
    """Refuses a format whose fields do not fit a WAV header."""
    block = channels * sample_bytes(dtype)
    if block > 0xFFFF:
        raise CliError(f"{channels} channels of {dtype} do not fit a WAV frame")
    if rate * block > 0xFFFFFFFF:
        raise CliError(f"{rate} Hz with {channels} channels of {dtype} exceeds a WAV byte rate")


def wav_header(rate: int, channels: int, dtype: Dtype, frames: int) -> bytes:
    """A canonical header for `frames` frames: PCM for i16, IEEE float with a fact chunk for f32."""
    block = channels * sample_bytes(dtype)
    data_bytes = frames * block
    if dtype == "i16":
        fmt = struct.pack("<HHIIHH", WAVE_FORMAT_PCM, channels, rate, rate * block, block, 16)
        fact = b""
    else:
        fmt = struct.pack(
            "<HHIIHHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate, rate * block, block, 32, 0
        )
        fact = b"fact" + struct.pack("<II", 4, frames & 0xFFFFFFFF)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + fact
    riff_size = 4 + len(chunks) + 8 + data_bytes
    if riff_size > 0xFFFFFFFF:
        raise CliError("output exceeds the 4 GiB size limit of a WAV file")
    return b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + chunks + b"data" + struct.pack(
        "<I", data_bytes
    )


class Progress:
    """A one-line progress report on standard error, drawn only on a terminal for long inputs."""

    def __init__(self, total_bytes: int | None, bytes_per_second: int) -> None:
        self._total = total_bytes
        self._rate = bytes_per_second
        long = total_bytes is None or total_bytes >= PROGRESS_MIN_SECONDS * bytes_per_second
        self._enabled = long and sys.stderr.isatty()
        self._last = 0.0
        self._width = 0

    def update(self, done_bytes: int) -> None:
        if not self._enabled:
            return
        now = time.monotonic()
        if now - self._last < PROGRESS_INTERVAL:
            return
        self._last = now
        done = done_bytes / self._rate
        if self._total:
            percent = 100 * done_bytes // self._total
            line = f"{PROG}: {percent:3d}% ({done:.1f} of {self._total / self._rate:.1f} s)"
        else:
            line = f"{PROG}: {done:.1f} s"
        self._width = max(self._width, len(line))
        sys.stderr.write("\r" + line.ljust(self._width))
        sys.stderr.flush()

    def clear(self) -> None:
        if self._width:
            sys.stderr.write("\r" + " " * self._width + "\r")
            sys.stderr.flush()
            self._width = 0


def convert(
    src: BinaryIO, dst: BinaryIO, wav: WavInput, rate: int, channels: int, dtype: Dtype, name: str
) -> int:
    """Writes to `dst`, from its current position, the converted WAV of the data in `src`;
    returns the number of frames written.

    `dst` must be seekable: the header is written last, once the size is known.
    """
    try:
        conv = sonoweave.Converter(wav.rate, wav.channels, rate, channels, dtype)
    except (ValueError, MemoryError) as e:
        raise CliError(str(e) or "out of memory") from None
    in_frame = 2 * wav.channels
    out_frame = channels * sample_bytes(dtype)
    start = dst.tell()
    dst.write(wav_header(rate, channels, dtype, 0))

    skip = conv.latency_samples * out_frame  # output bytes yet to drop: the filter's delay
    written = 0

    def emit(out: bytes, limit: int | None = None) -> None:
        nonlocal skip, written
        view = memoryview(out)
        if skip:
            dropped = min(skip, len(view))
            view = view[dropped:]
            skip -= dropped
        if limit is not None:
            view = view[: limit - written]
        dst.write(view)
        written += len(view)

    progress = Progress(wav.data_bytes, in_frame * wav.rate)
    try:
        # Reads are whole frames, so only the last one can end in a partial frame,
        # which is dropped rather than completed by the padding below.
        # Bounded on both sides: a huge rate ratio must not make one call's output huge.
        frames_per_call = min(CHUNK_BYTES // in_frame, OUT_CHUNK_BYTES // out_frame * wav.rate // rate)
        step = max(1, frames_per_call) * in_frame
        remaining = wav.data_bytes
        consumed = 0
        while remaining is None or remaining > 0:
            chunk = _read_exact(src, step if remaining is None else min(step, remaining))
            whole = len(chunk) - len(chunk) % in_frame
            if whole:
                emit(conv.process(memoryview(chunk)[:whole]))
            consumed += len(chunk)
            if remaining is not None:
                remaining -= len(chunk)
            progress.update(consumed)
            if whole < len(chunk) or not chunk:
                break
        if wav.data_bytes is not None and consumed < wav.data_bytes:
            progress.clear()
            print(
                f"{PROG}: warning: {name}: data ends after {consumed} of {wav.data_bytes} bytes",
                file=sys.stderr,
            )
        frames = consumed // in_frame * rate // wav.rate
        total = frames * out_frame
        # Past the end of the input the filter runs on silence, giving back what its delay held.
        while written < total:
            wanted = (skip + total - written) // out_frame
            pad = min(wanted * wav.rate // rate + 1, max(1, frames_per_call))
            emit(conv.process(bytes(pad * in_frame)), total)
    finally:
        progress.clear()
    dst.seek(start)
    dst.write(wav_header(rate, channels, dtype, frames))
    dst.seek(0, os.SEEK_END)
    return frames


def _open_input(path: str) -> BinaryIO:
    if path == "-":
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as e:
        raise CliError(f"cannot open {path}: {e.strerror}") from None


def _write_file(path: str, fill: Fill) -> None:
    """Fills a temporary file beside `path`, then renames it over `path`."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".part", dir=directory)
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}") from None
    try:
        with os.fdopen(fd, "w+b") as f:
            fill(f)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp's 0600 would outlive the rename
        try:
            os.replace(tmp, path)
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror}") from None
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


def _write_stdout(fill: Fill) -> None:
    """Converts into an anonymous temporary file, then copies it out: a pipe cannot seek
    back to the header, and a failed run writes nothing."""
    with tempfile.TemporaryFile() as f:
        fill(f)
        f.seek(0)
        shutil.copyfileobj(f, sys.stdout.buffer)
    sys.stdout.buffer.flush()


def _positive(limit: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{what} must be an integer, got {text!r}") from None
        if not 1 <= value <= limit:
            raise argparse.ArgumentTypeError(f"{what} must be from 1 to {limit}, got {value}")
        return value

    return parse


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Convert a 16-bit PCM WAV file: mix down, resample and encode in one pass. "
        "The filter's delay is removed, so the output lines up with the input.",
        epilog='Use "-" for IN to read standard input and for OUT to write standard output.',
    )
    parser.add_argument("input", metavar="IN", help="16-bit PCM WAV file to read")
    parser.add_argument("output", metavar="OUT", help="WAV file to write")
    parser.add_argument(
        "--rate", "-r", required=True, type=_positive(0xFFFFFFFF, "rate"), help="output rate in Hz"
    )
    parser.add_argument(
        "--channels",
        "-c",
        type=_positive(0xFFFF, "channels"),
        help="output channels, each a copy of the mono mix (default: as the input)",
    )
    parser.add_argument(
        "--dtype",
        "-t",
        choices=("i16", "f32"),
        default="i16",
        help="output samples: 16-bit PCM or 32-bit IEEE float (default: i16)",
    )
    parser.add_argument(
        "--version", action="version", version=f"%(prog)s {sonoweave.__version__}"
    )
    return parser.parse_args(argv)


def run(args: argparse.Namespace) -> None:
    if args.output == "-" and sys.stdout.isatty():
        raise CliError("refusing to write binary audio to a terminal; redirect it or name a file")
    src = _open_input(args.input)
    name = "<stdin>" if args.input == "-" else args.input
    try:
        wav = read_header(src, name)
        channels: int = args.channels or wav.channels
        dtype: Dtype = "f32" if args.dtype == "f32" else "i16"
        check_output_format(args.rate, channels, dtype)

        frames = 0

        def fill(dst: BinaryIO) -> None:
            nonlocal frames
            frames = convert(src, dst, wav, args.rate, channels, dtype, name)

        if args.output == "-":
            _write_stdout(fill)
        else:
            _write_file(args.output, fill)
    finally:
        if src is not sys.stdin.buffer:
            src.close()
    if sys.stderr.isatty():
        out = "<stdout>" if args.output == "-" else args.output
        print(
            f"{PROG}: {name} ({wav.rate} Hz, {wav.channels} ch) -> {out} "
            f"({args.rate} Hz, {channels} ch, {dtype}), {frames / args.rate:.2f} s",
            file=sys.stderr,
        )


def main(argv: list[str] | None = None) -> int:
    """Entry point of sonoweave-convert; returns the exit status."""
    args = parse_args(argv)
    try:
        run(args)
    except CliError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"{PROG}: error: {e or 'out of memory'}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away; stop quietly, without a second error at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{PROG}: error: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    return 0
