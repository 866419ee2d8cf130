"""sonoweave-convert: convert a WAV file to another rate, channel count and encoding.

    sonoweave-convert IN.wav OUT.wav --rate R [--channels C] [--dtype i16|f32]
                      [--force] [--allow-truncated]

The input streams through one `sonoweave.Converter` in chunks, so memory stays flat
for any length. The filter's delay is taken out: output frame k lies at the time of
input frame k * in_rate / R, and the output has floor(frames * R / in_rate) frames.
"-" reads standard input or writes standard output. A failed, interrupted or killed
run leaves no output file behind. On a terminal, standard error shows progress for
long inputs and a summary at the end; otherwise only errors and warnings are printed.
"""

from __future__ import annotations

import argparse
import io
import os
import select
import shutil
import signal
import stat
import sys
import tempfile
import time
from collections.abc import Callable, Generator
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType
from typing import TYPE_CHECKING, BinaryIO, cast

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer

import sonoweave

from .wav import (
    Dtype,
    WavError,
    WavInput,
    check_output_format,
    read_exact,
    read_header,
    read_trailing_info,
    sample_bytes,
    wav_header,
)

PROG = "sonoweave-convert"

CHUNK_BYTES = 1 << 18  # input bytes per process() call, at most
OUT_CHUNK_BYTES = 1 << 22  # output bytes per process() call, about (at least one frame in)
PROGRESS_MIN_SECONDS = 30.0  # shorter inputs convert without a progress line
PROGRESS_INTERVAL = 0.1  # seconds between redraws

Fill = Callable[[BinaryIO], None]  # writes a whole WAV into a seekable file


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 1."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind (removing the temporary file), then die of it."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_FATAL_SIGNALS = [getattr(signal, n) for n in ("SIGTERM", "SIGHUP") if hasattr(signal, n)]


def _on_fatal_signal(signum: int, frame: FrameType | None) -> None:
    for sig in _FATAL_SIGNALS:  # a second signal must not cut the clean-up short
        signal.signal(sig, signal.SIG_IGN)
    raise Terminated(signum)


@contextmanager
def _fatal_signals_caught() -> Generator[None]:
    """Turns SIGTERM and SIGHUP into Terminated for the block; the old handlers after it."""
    old = {sig: signal.getsignal(sig) for sig in _FATAL_SIGNALS}
    for sig, handler in old.items():
        if handler is not signal.SIG_IGN:  # under nohup SIGHUP stays ignored
            signal.signal(sig, _on_fatal_signal)
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


@contextmanager
def _signals_held() -> Generator[None]:
    """Delays SIGINT, SIGTERM and SIGHUP to the end of the block, where a handler may raise."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT, *_FATAL_SIGNALS])
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def flush_frames(latency: int, in_rate: int, out_rate: int) -> int:
    """Input frames of silence that bring the end of a stream out of the filter."""
    return (latency + 1) * in_rate // out_rate + 1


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


@dataclass(frozen=True)
class Result:
    frames: int  # output frames written
    consumed: int  # input data bytes read
    truncated: bool  # the data chunk ended before its declared size
    dropped: int  # bytes of a partial last frame, in data of unknown size


def convert(
    src: BinaryIO, dst: BinaryIO, wav: WavInput, rate: int, channels: int, dtype: Dtype, name: str
) -> Result:
    """Writes to `dst`, from its current position, the converted WAV of the data in `src`.

    `dst` must be seekable: the header is written last, once the size is known.
    """
    try:
        conv = sonoweave.Converter(wav.rate, wav.channels, rate, channels, dtype)
    except (ValueError, MemoryError) as e:
        raise CliError(str(e) or "out of memory") from None
    in_frame = wav.block_align
    out_frame = channels * sample_bytes(dtype)
    info = b"".join(wav.info)
    start = dst.tell()
    dst.write(wav_header(rate, channels, dtype, 0, info))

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
        frames_per_call = max(
            1, min(CHUNK_BYTES // in_frame, OUT_CHUNK_BYTES // out_frame * wav.rate // rate)
        )
        step = frames_per_call * in_frame
        remaining = wav.data_bytes
        consumed = 0
        partial = 0
        while remaining is None or remaining > 0:
            chunk = read_exact(src, step if remaining is None else min(step, remaining))
            whole = len(chunk) - len(chunk) % in_frame
            if whole:
                emit(conv.process(wav.to_int16(chunk[:whole])))
            consumed += len(chunk)
            if remaining is not None:
                remaining -= len(chunk)
            progress.update(consumed)
            if whole < len(chunk) or not chunk:
                partial = len(chunk) - whole
                break
        truncated = wav.data_bytes is not None and consumed < wav.data_bytes
        frames = consumed // in_frame * rate // wav.rate
        total = frames * out_frame
        # Past the end of the input the filter runs on silence, giving back what its delay held.
        pad = flush_frames(conv.latency_samples, wav.rate, rate)
        while written < total:
            n = min(pad, frames_per_call)
            emit(conv.process(bytes(n * 2 * wav.channels)), total)
            pad -= n
            if pad <= 0 and written < total:
                raise AssertionError("the filter's tail outlasted the silence fed to it")
    finally:
        progress.clear()
    trailing = b""
    if wav.data_bytes is not None and not truncated:
        if wav.data_bytes & 1:
            read_exact(src, 1)
        trailing = b"".join(read_trailing_info(src, name, wav.warnings, wav))
        dst.write(trailing)
    dst.seek(start)
    dst.write(wav_header(rate, channels, dtype, frames, info, len(trailing)))
    dst.seek(0, os.SEEK_END)
    return Result(frames, consumed, truncated, partial if wav.data_bytes is None else 0)


class _WaitingInput(io.RawIOBase):
    """A pipe, FIFO or socket whose reads first wait in select() with a timeout. A signal
    that lands after the interpreter's last check but before a blocking read() has its
    handler run only when that read returns, which on an idle pipe is never; select()
    returns within the timeout, and the handler runs then."""

    def __init__(self, fd: int) -> None:
        super().__init__()
        self._fd = fd

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._fd

    def readinto(self, buffer: WriteableBuffer) -> int:
        while not select.select([self._fd], [], [], 0.2)[0]:
            pass
        data = os.read(self._fd, len(memoryview(buffer)))
        memoryview(buffer).cast("B")[: len(data)] = data
        return len(data)


def _reader(stream: BinaryIO) -> BinaryIO:
    """`stream`, or for input that can block indefinitely on POSIX, the same input read
    through _WaitingInput (unbuffered below, so nothing read ahead is lost)."""
    try:
        regular = stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        return stream
    if regular or os.name != "posix":
        return stream
    return cast(BinaryIO, io.BufferedReader(_WaitingInput(stream.fileno())))


def _open_input(path: str) -> BinaryIO:
    if path == "-":
        return sys.stdin.buffer
    try:
        return open(path, "rb")
    except OSError as e:
        raise CliError(f"cannot open {path}: {e.strerror}") from None


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _write_file(path: str, fill: Fill, force: bool) -> None:
    """Fills a temporary file beside `path` (beside its target, if it is a symlink), then
    renames it over that. An existing file keeps its mode and, where allowed, its owner."""
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        st: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}") from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise CliError(f"cannot write {path}: it is a directory")
    if st is not None and not stat.S_ISREG(st.st_mode):
        # A device or a FIFO is written into, never replaced.
        try:
            with open(target, "wb") as out:
                _write_stream(fill, out)
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror}") from None
        return
    if st is not None and not force and (st.st_mode & 0o222 == 0 or not os.access(target, os.W_OK)):
        raise CliError(f"{path} is read-only; --force replaces it")
    mode = _new_file_mode() if st is None else stat.S_IMODE(st.st_mode) & 0o777
    directory = os.path.dirname(os.path.abspath(target))
    tmp: str | None = None
    try:
        with _signals_held():  # no signal between creating the file and knowing its name
            try:
                fd, tmp = tempfile.mkstemp(
                    prefix=f".{os.path.basename(target)}.", suffix=".part", dir=directory
                )
            except OSError as e:
                raise CliError(f"cannot write {path}: {e.strerror}") from None
        with os.fdopen(fd, "w+b") as f:
            fill(f)
            f.flush()
            if st is not None and hasattr(os, "fchown"):
                try:
                    os.fchown(f.fileno(), st.st_uid, st.st_gid)
                except OSError:
                    pass  # only root may give a file away; then it becomes ours
            os.fsync(f.fileno())
        os.chmod(tmp, mode)  # mkstemp's 0600 would outlive the rename
        try:
            os.replace(tmp, target)
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror}") from None
    except BaseException:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        raise


def _write_stream(fill: Fill, out: BinaryIO) -> None:
    """Converts into an anonymous temporary file, then copies it out: a pipe cannot seek
    back to the header, and a failed run writes nothing."""
    with tempfile.TemporaryFile() as f:
        fill(f)
        f.seek(0)
        shutil.copyfileobj(f, out)
    out.flush()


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
        description="Convert a WAV file (8-bit unsigned, 16/24/32-bit integer or 32/64-bit "
        "float PCM): mix down to mono, resample and encode in one pass. The filter's delay "
        "is removed, so the output lines up with the input.",
        epilog='Use "-" for IN to read standard input and for OUT to write standard output. '
        "Exit status: 0 done, 1 failed (or a truncated input), 2 bad arguments, "
        "130 interrupted.",
    )
    parser.add_argument("input", metavar="IN", help="WAV file to read")
    parser.add_argument("output", metavar="OUT", help="WAV file to write")
    parser.add_argument(
        "--rate", "-r", required=True, type=_positive(0xFFFFFFFF, "rate"), help="output rate in Hz"
    )
    parser.add_argument(
        "--channels",
        "-c",
        type=_positive(0xFFFF, "channels"),
        default=1,
        help="output channels (default: 1, the mono that speech front ends take). The input "
        "is always mixed down to mono; more channels are copies of that mix, never the "
        "input's own channels",
    )
    parser.add_argument(
        "--dtype",
        "-t",
        choices=("i16", "f32"),
        default="i16",
        help="output samples: 16-bit PCM or 32-bit IEEE float (default: i16)",
    )
    parser.add_argument(
        "--force", "-f", action="store_true", help="replace OUT even if it is read-only"
    )
    parser.add_argument(
        "--allow-truncated",
        action="store_true",
        help="a data chunk shorter than its header says is a warning, not an error",
    )
    parser.add_argument(
        "--version", action="version", version=f"%(prog)s {sonoweave.__version__}"
    )
    return parser.parse_args(argv)


def _warn(text: str) -> None:
    print(f"{PROG}: warning: {text}", file=sys.stderr)


def run(args: argparse.Namespace) -> None:
    if args.output == "-" and sys.stdout.isatty():
        raise CliError("refusing to write binary audio to a terminal; redirect it or name a file")
    src = _open_input(args.input)
    name = "<stdin>" if args.input == "-" else args.input
    out_name = "<stdout>" if args.output == "-" else args.output
    try:
        reader = _reader(src)
        wav = read_header(reader, name)
        channels: int = args.channels
        dtype: Dtype = "f32" if args.dtype == "f32" else "i16"
        check_output_format(args.rate, channels, dtype)

        result: Result | None = None

        def fill(dst: BinaryIO) -> None:
            nonlocal result
            result = convert(reader, dst, wav, args.rate, channels, dtype, name)

        if args.output == "-":
            _write_stream(fill, sys.stdout.buffer)
        else:
            _write_file(args.output, fill, args.force)
    finally:
        if src is not sys.stdin.buffer:
            src.close()
    assert result is not None
    for text in wav.warnings:
        _warn(text)
    if result.dropped:
        _warn(f"{name}: data ends inside a frame; its {result.dropped} bytes were dropped")
    if result.truncated:
        assert wav.data_bytes is not None
        what = f"{name}: data chunk truncated: {result.consumed} of {wav.data_bytes} bytes"
        if not args.allow_truncated:
            raise CliError(
                f"{what}; {out_name} holds what was there (--allow-truncated accepts it)"
            )
        _warn(what)
    if sys.stderr.isatty():
        print(
            f"{PROG}: {name} ({wav.rate} Hz, {wav.channels} ch) -> {out_name} "
            f"({args.rate} Hz, {channels} ch, {dtype}), {result.frames / args.rate:.2f} s",
            file=sys.stderr,
        )


def _die_of(signum: int) -> int:
    """Ends the process by `signum`, as its sender expects; the status if that fails."""
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum


def main(argv: list[str] | None = None) -> int:
    """Entry point of sonoweave-convert; returns the exit status."""
    args = parse_args(argv)
    try:
        with _fatal_signals_caught():
            run(args)
    except (CliError, WavError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"{PROG}: error: {e or 'out of memory'}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated as e:
        return _die_of(e.signum)
    except BrokenPipeError:
        # The reader went away; stop quietly, without a second error at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{PROG}: error: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    return 0
