"""sonoweave-convert: convert an audio file, or a tree of them, to another rate, channel
count and encoding.

    sonoweave-convert IN.wav OUT.wav --rate R [--channels C] [--dtype i16|f32]
                      [--force] [--allow-truncated]
    sonoweave-convert IN_DIR OUT_DIR --rate R [--jobs N] [--shard K/N] [--format wav|flac]
                      [--report FILE] [--progress] [...the options above]

The input streams through one `sonoweave.Converter` in chunks, so memory stays flat
for any length. The filter's delay is taken out: output frame k lies at the time of
input frame k * in_rate / R, and the output has floor(frames * R / in_rate) frames.
"-" reads standard input or writes standard output. A failed, interrupted or killed
run leaves no output file behind; a pipe gets the output as it is made, so a run that
fails there has written part of it. A failure is one line on standard error, never a
traceback, and a reader of the output that goes away ends the run by SIGPIPE, as it
ends other filters. On a terminal, standard error shows progress for long inputs and a
summary at the end; otherwise only errors and warnings are printed. A directory IN is
converted file by file in worker processes (batch.py); FLAC, Ogg and MP3 go through
libsndfile (formats.py).
"""

from __future__ import annotations

import os
import sys

# Before any other import, Ctrl-C ends the run with one line and 130 until main() takes
# over: there is nothing to clean up yet. Only when run as the program (python -m sets
# argv[0] to "-m" while it imports the package; the console script is named for the
# program), never in a program that imports this module. _signal, the builtin module
# beneath signal, is imported without running any Python code; signal imports enum first.
_signal = __import__("_signal")


def _quit_on_interrupt(signum: int, frame: object) -> None:
    try:
        os.write(2, b"sonoweave-convert: interrupted\n")
    except OSError:
        pass
    os._exit(130)


_argv0: str = (getattr(sys, "argv", None) or [""])[0]
if (_argv0 == "-m" or os.path.basename(_argv0).startswith("sonoweave-convert")) and (
    _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler
):
    _signal.signal(_signal.SIGINT, _quit_on_interrupt)

import argparse
import io
import math
import select
import shutil
import signal
import stat
import tempfile
import time
from collections.abc import Callable, Generator
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType
from typing import TYPE_CHECKING, BinaryIO, cast

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer

    import sonoweave  # imported by main(), where a failure is said in one line

from .formats import (
    EXTRA_HINT,
    UNWRITTEN_SUFFIXES,
    WAV_SUFFIXES,
    DecodedInput,
    FlacSink,
    OutputFormat,
    available,
    check_flac_output,
    format_name,
    is_wav,
    open_decoded,
    sniffed_kind,
)
from .outputs import NO_ROOM, CliError, Fill, new_file_mode, no_wider_than, signals_held
from .wav import (
    Dtype,
    OtherFormat,
    WavError,
    WavInput,
    check_output_format,
    exceeds_riff,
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
def _interrupts_raised() -> Generator[None]:
    """SIGINT raises KeyboardInterrupt in the block, so that a run unwinds (removing its
    temporary file) before it says so; the start-up's quiet exit is back after it."""
    quiet = signal.getsignal(signal.SIGINT) is _quit_on_interrupt
    if quiet:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        if quiet:
            signal.signal(signal.SIGINT, _quit_on_interrupt)


def alignment(in_rate: int, out_rate: int, latency: int) -> tuple[int, int]:
    """(lead, drop): input frames of silence to feed before a stream and output frames to
    drop from the front of what comes out, after which output frame k lies exactly at the
    time of input frame k * in_rate / out_rate. `latency` is the converter's latency_samples.

    With the ratio reduced to up/down and F = max(up, down), output m is the filtered,
    upsampled input at grid position m * down + down - 1, and the prototype's centre lies
    16 F grid steps back: a lag of (16 F + 1 - down) / down output samples. Each frame of
    lead adds up / down to it; the one lead in [0, down) that makes the sum whole is taken.
    """
    if in_rate == out_rate:
        return 0, 0
    g = math.gcd(in_rate, out_rate)
    up, down = out_rate // g, in_rate // g
    lag = 16 * max(up, down) + 1 - down  # in 1/down output samples
    if (2 * lag + down) // (2 * down) != latency:
        raise AssertionError(
            f"the filter's delay, {lag}/{down} output samples, does not round to "
            f"its latency_samples, {latency}"
        )
    lead = -(lag + down) * pow(up, -1, down) % down
    return lead, (lag + lead * up) // down


def flush_frames(lead: int, drop: int, in_rate: int, out_rate: int) -> int:
    """Input frames of silence that bring the end of a stream out of the filter, when
    `lead` frames went before it and `drop` output frames are dropped from its front:
    (lead + flush) * out_rate / in_rate >= drop + 1."""
    return -(-(drop + 1) * in_rate // out_rate) - lead


class StatusLine:
    """One line on standard error (a terminal), redrawn in place and cleared at the end."""

    def __init__(self) -> None:
        self._width = 0

    def draw(self, line: str) -> None:
        self._width = max(self._width, len(line))
        sys.stderr.write("\r" + line.ljust(self._width))
        sys.stderr.flush()

    def clear(self) -> None:
        if self._width:
            sys.stderr.write("\r" + " " * self._width + "\r")
            sys.stderr.flush()
            self._width = 0


class Progress:
    """A one-line progress report on standard error, drawn only on a terminal for long inputs."""

    def __init__(self, total_bytes: int | None, bytes_per_second: int) -> None:
        self._total = total_bytes
        self._rate = bytes_per_second
        long = total_bytes is None or total_bytes >= PROGRESS_MIN_SECONDS * bytes_per_second
        self._enabled = long and sys.stderr.isatty()
        self._last = 0.0
        self._line = StatusLine()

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
        self._line.draw(line)

    def clear(self) -> None:
        self._line.clear()


@dataclass(frozen=True)
class Result:
    frames: int  # output frames written
    consumed: int  # input data bytes read
    truncated: bool  # the data chunk ended before its declared size
    dropped: int  # bytes of a partial last frame, in data of unknown size


def convert(
    src: BinaryIO,
    dst: BinaryIO,
    wav: WavInput,
    rate: int,
    channels: int,
    dtype: Dtype,
    name: str,
    channel: int | None = None,
) -> Result:
    """Writes to `dst`, from its current position, the converted WAV of the data in `src`:
    the mean of its channels, or channel `channel` (from 1) alone.

    A regular file gets its header's sizes once the data is done. Anything else (a pipe, a
    FIFO, a device) gets the header first, with the sizes the input's header implies, or
    UNKNOWN_SIZE when it gives none, then the output as it is made, flushed piece by piece.
    """
    width = sample_bytes(dtype)
    out_frame = channels * width
    # When one input frame makes more than OUT_CHUNK_BYTES, the converter makes one channel
    # and its copies are made here, a piece at a time.
    widen = channels > 1 and -(-rate // wav.rate) * out_frame > OUT_CHUNK_BYTES
    conv_channels = 1 if widen else channels
    if channel is not None and not 1 <= channel <= wav.channels:
        have = "1 channel" if wav.channels == 1 else f"{wav.channels} channels"
        raise CliError(f"{name}: has {have}; there is no channel {channel} to take")
    in_channels = wav.channels if channel is None else 1
    try:
        conv = sonoweave.Converter(wav.rate, in_channels, rate, conv_channels, dtype)
    except ValueError as e:
        raise CliError(str(e)) from None
    lead, drop = alignment(wav.rate, rate, conv.latency_samples)
    in_frame = wav.block_align
    conv_frame = conv_channels * width
    info = b"".join(wav.info)
    patch = _patchable(dst)
    start = dst.tell() if patch else 0
    known = wav.data_bytes is not None
    expected = None if wav.data_bytes is None else wav.data_bytes // in_frame * rate // wav.rate
    # Every size is settled, and any refusal made, before the first byte goes out.
    if patch:
        wide = expected is None or exceeds_riff(channels, dtype, expected, info)
        dst.write(wav_header(rate, channels, dtype, expected or 0, info, wide=wide))
        trailing = b""
        ahead = False
    else:
        chunks = _info_after_data(src, wav, name)
        ahead = chunks is not None
        trailing = b"".join(chunks or [])
        wide = expected is not None and exceeds_riff(channels, dtype, expected, info, len(trailing))
        dst.write(wav_header(rate, channels, dtype, expected, info, len(trailing), wide))
        dst.flush()

    skip = drop * conv_frame  # converter output bytes yet to drop
    written = 0  # converter output bytes kept

    def emit(out: bytes, limit: int | None = None) -> None:
        nonlocal skip, written
        view = memoryview(out)
        if skip:
            dropped = min(skip, len(view))
            view = view[dropped:]
            skip -= dropped
        if limit is not None:
            view = view[: limit - written]
        if not view:
            return
        written += len(view)
        for piece in _widened(view, channels, width) if widen else (view,):
            dst.write(piece)
        if not patch:
            dst.flush()

    # Bounded on both sides: a huge rate ratio must not make one call's output huge.
    frames_per_call = max(
        1, min(CHUNK_BYTES // in_frame, OUT_CHUNK_BYTES // conv_frame * wav.rate // rate)
    )

    def silence(frames: int) -> bytes:
        return bytes(frames * 2 * in_channels)

    def samples(chunk: bytes) -> bytes:
        data = wav.to_int16(chunk)
        return data if channel is None else _one_channel(data, wav.channels, channel - 1)

    progress = Progress(wav.data_bytes, in_frame * wav.rate)
    try:
        for done in range(0, lead, frames_per_call):
            emit(conv.process(silence(min(frames_per_call, lead - done))))
        # A read takes what the input has (a pipe's reads come as they are written); the
        # bytes of a partial frame wait for the next read, and are dropped at the end
        # rather than completed by the padding below.
        read = getattr(src, "read1", src.read)
        step = frames_per_call * in_frame
        remaining = wav.data_bytes
        consumed = 0
        carry = b""
        while remaining is None or remaining > 0:
            want = step - len(carry)  # whole frames once the carried bytes lead them
            part = read(want if remaining is None else min(want, remaining))
            if not part:
                break
            consumed += len(part)
            if remaining is not None:
                remaining -= len(part)
            chunk = carry + part if carry else part
            whole = len(chunk) - len(chunk) % in_frame
            if whole:
                emit(conv.process(samples(chunk if whole == len(chunk) else chunk[:whole])))
            carry = chunk[whole:]
            progress.update(consumed)
        truncated = wav.data_bytes is not None and consumed < wav.data_bytes
        frames = consumed // in_frame * rate // wav.rate
        total = frames * conv_frame
        # Past the end of the input the filter runs on silence, giving back what its delay held.
        pad = flush_frames(lead, drop, wav.rate, rate)
        while written < total:
            if pad <= 0:
                raise AssertionError("the filter's tail outlasted the silence fed to it")
            n = min(pad, frames_per_call)
            emit(conv.process(silence(n)), total)
            pad -= n
    finally:
        progress.clear()
    if known and not truncated:
        if wav.data_bytes is not None and wav.data_bytes & 1:
            read_exact(src, 1)
        if patch:
            trailing = b"".join(read_trailing_info(src, name, wav.warnings, wav))
            if not wide and exceeds_riff(channels, dtype, frames, info, len(trailing)):
                wav.warnings.append(
                    f"{name}: LIST chunks after the audio not carried over: they would "
                    "take the output over the 4 GiB of a WAV file"
                )
                trailing = b""
        elif not ahead and read_trailing_info(src, name, wav.warnings, wav):
            wav.warnings.append(
                f"{name}: LIST chunks after the audio not carried over: a streamed "
                "output's header goes out before they are read"
            )
        dst.write(trailing)
    if patch:
        dst.seek(start)
        dst.write(wav_header(rate, channels, dtype, frames, info, len(trailing), wide))
        dst.seek(0, os.SEEK_END)
    else:
        dst.flush()
    return Result(frames, consumed, truncated, len(carry) if wav.data_bytes is None else 0)


def _one_channel(data: bytes, channels: int, index: int) -> bytes:
    """Channel `index` (from 0) of interleaved int16 frames."""
    if channels == 1:
        return data
    out = bytearray(len(data) // channels)
    out[0::2] = data[2 * index :: 2 * channels]
    out[1::2] = data[2 * index + 1 :: 2 * channels]
    return bytes(out)


def _patchable(dst: BinaryIO) -> bool:
    """Whether `dst` is a regular file (or one in memory), whose header can be written last."""
    try:
        regular = stat.S_ISREG(os.fstat(dst.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        regular = True
    return regular and dst.seekable()


def _info_after_data(src: BinaryIO, wav: WavInput, name: str) -> list[bytes] | None:
    """The LIST/INFO chunks after data of known size in a regular file, read ahead; the
    data is then read from where it was. None where that cannot be done: a stream reads
    forward only."""
    if wav.data_bytes is None:
        return None
    try:
        if not stat.S_ISREG(os.fstat(src.fileno()).st_mode):
            return None
        at = src.tell()
    except (OSError, ValueError, AttributeError):
        return None
    src.seek(at + wav.data_bytes + (wav.data_bytes & 1))
    info = read_trailing_info(src, name, wav.warnings, wav)
    src.seek(at)
    return info


def _widened(mono: memoryview, channels: int, width: int) -> Generator[bytes | bytearray]:
    """Frames of `channels` copies of each `width`-byte sample of `mono`, in pieces of
    about OUT_CHUNK_BYTES (at least one frame)."""
    frame = channels * width
    per_piece = max(1, OUT_CHUNK_BYTES // frame) * width
    for at in range(0, len(mono), per_piece):
        samples = bytes(mono[at : at + per_piece])
        count = len(samples) // width
        if count < frame:  # fewer samples than bytes in a frame: a frame per sample
            yield b"".join(samples[i : i + width] * channels for i in range(0, len(samples), width))
            continue
        lanes = [samples[b::width] for b in range(width)]
        out = bytearray(count * frame)
        for offset in range(0, frame, width):
            for b, lane in enumerate(lanes):
                out[offset + b :: frame] = lane
        yield out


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
    if path != "-":
        try:
            return open(path, "rb")
        except OSError as e:
            raise CliError(f"cannot open {path}: {e.strerror}") from None
    if sys.stdin is None:
        raise CliError("cannot read standard input: it is closed")
    if sys.stdin.isatty():
        raise CliError("refusing to read binary audio from a terminal; redirect it or name a file")
    return sys.stdin.buffer


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _still_ours(path: str, ours: os.stat_result) -> bool:
    """Whether `path` itself (not a symlink's target) is the file `ours` describes."""
    try:
        return _same_file(os.lstat(path), ours)
    except FileNotFoundError:
        return False


def _write_into(path: str, st: os.stat_result, fill: Fill) -> None:
    """Writes into the device or FIFO `st` describes, reached through `path`. Opened
    without creating or truncating anything, and written only if it is still that file:
    a path swapped for a link to someone's file meanwhile finds it as it was."""
    flags = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0)
    try:
        with open(os.open(path, flags), "wb") as out:
            if os.name == "posix" and not _same_file(os.fstat(out.fileno()), st):
                raise CliError(f"cannot write {path}: it was replaced as it was opened")
            if out.isatty():
                raise CliError(
                    "refusing to write binary audio to a terminal; redirect it or name a file"
                )
            _write_stream(fill, out)
    except BrokenPipeError:
        raise  # the reader went away: main ends the run the way filters end
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}") from None


def _write_file(path: str, fill: Fill, force: bool, sync: bool = True, source_mode: int | None = None) -> None:
    """Fills a temporary file beside `path` (beside its target, if it is a symlink), then
    renames it over that. An existing file keeps its mode and, where allowed, its owner;
    no mode is wider than the input's (`source_mode`) lets others read. With `sync`, the
    file's data reaches the disk before the rename.

    The directory may be shared with other users, who can rename and replace its entries:
    once created, the temporary file is changed only through its descriptor, and the
    rename is made only while its name still holds the file this run created."""
    try:
        st: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror}") from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise CliError(f"cannot write {path}: it is a directory")
    if st is not None and not stat.S_ISREG(st.st_mode):
        _write_into(path, st, fill)  # a device or a FIFO is written into, never replaced
        return
    target = os.path.realpath(path) if os.path.islink(path) else path
    if st is not None and not force and (st.st_mode & 0o222 == 0 or not os.access(target, os.W_OK)):
        raise CliError(f"{path} is read-only; --force replaces it")
    mode = new_file_mode() if st is None else stat.S_IMODE(st.st_mode) & 0o777
    mode = no_wider_than(mode, source_mode)
    directory = os.path.dirname(os.path.abspath(target))
    # At most 48 characters of OUT's name: with the random part and the suffix, the
    # temporary name stays within 255 bytes even at 4 bytes a character.
    prefix = f".{os.path.basename(target)[:48]}."
    tmp: str | None = None
    ours: os.stat_result | None = None  # the file this run created
    try:
        with signals_held():  # no signal between creating the file and knowing it
            try:
                fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".part", dir=directory)
            except OSError as e:
                raise CliError(f"cannot write {path}: {e.strerror}") from None
            ours = os.fstat(fd)
        try:
            with os.fdopen(fd, "w+b") as f:
                fill(f)
                f.flush()
                if st is not None and hasattr(os, "fchown"):
                    try:
                        os.fchown(f.fileno(), st.st_uid, st.st_gid)
                    except OSError:
                        pass  # only root may give a file away; then it becomes ours
                if os.name == "posix":
                    os.fchmod(f.fileno(), mode)  # mkstemp's 0600 would outlive the rename
                if sync:
                    os.fsync(f.fileno())
        except OSError as e:
            if e.errno not in NO_ROOM:
                raise
            raise CliError(f"cannot write {path}: {e.strerror}") from None
        if os.name != "posix":
            os.chmod(tmp, mode)  # Windows has no fchmod, and a mode there is the read-only bit
        if not _still_ours(tmp, ours):
            raise CliError(
                f"cannot write {path}: {tmp} was replaced during the run; {path} is as it was"
            )
        try:
            os.replace(tmp, target)
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror}") from None
        tmp = None
        if not _still_ours(target, ours):
            raise CliError(f"{path} was replaced by another file as this run renamed its output")
    except BaseException:
        if tmp is not None and ours is not None and _still_ours(tmp, ours):
            try:
                os.unlink(tmp)
            except FileNotFoundError:
                pass
        raise


def _write_stream(fill: Fill, out: BinaryIO) -> None:
    """Converts into `out` as the output is made, when it is a pipe, a FIFO or a device
    (a failed run has then written part). A regular file, which standard output may be,
    is filled from an anonymous temporary file at the end, so a failed run writes nothing
    into it and a file open for appending gets its header right."""
    if not _patchable(out):
        fill(out)
        out.flush()
        return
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


def _load_extension() -> None:
    """Imports sonoweave for convert(). A bad SONOWEAVE_* setting fails the import."""
    global sonoweave
    try:
        import sonoweave
    except ImportError as e:
        raise CliError(str(e)) from None


class _Version(argparse.Action):
    """--version: the version of the extension a run would use, or why it cannot load."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: object) -> None:
        super().__init__(
            option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="show the version and exit"
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        try:
            _load_extension()
        except CliError as e:
            parser.exit(1, f"{PROG}: error: {e}\n")
        print(f"{PROG} {sonoweave.__version__}")
        parser.exit()


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Convert a WAV file (8-bit unsigned, 16/24/32-bit integer or 32/64-bit "
        "float PCM; FLAC, Ogg and MP3 with the formats extra), or every audio file under a "
        "directory: mix down to mono, resample and encode in one pass. The filter's delay "
        "is removed, so the output lines up with the input.",
        epilog='Use "-" for IN to read standard input and for OUT to write standard output. '
        "A pipe gets the output as it is made: a run that fails there has written part of it. "
        "A directory IN is converted file by file into the same tree under OUT, in "
        "parallel; files whose output is newer than their input are skipped (--force "
        "converts them again). "
        "Exit status: 0 done, 1 failed (or a truncated input; for a directory, any file "
        "failed), 2 bad arguments, "
        "130 interrupted, 141 (SIGPIPE) the reader of OUT went away.",
    )
    parser.add_argument(
        "input",
        metavar="IN",
        help="audio file to read (WAV; FLAC, Ogg and MP3 with the formats extra), or a "
        "directory: every audio file under it is converted",
    )
    parser.add_argument(
        "output",
        metavar="OUT",
        help="file to write (WAV, or FLAC when it ends in .flac), or for a directory IN, "
        "the directory that gets the same tree",
    )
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
        "--channel",
        metavar="N",
        type=_positive(0xFFFF, "channel"),
        help="convert input channel N (from 1) alone instead of the mean of all channels: "
        "one side of a two-channel call recording, say",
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
        "--format",
        choices=("wav", "flac"),
        help="output container (default: FLAC for an OUT ending in .flac, else WAV; for a "
        "directory, the suffix of every output file)",
    )
    tree = parser.add_argument_group("directories", "options for a directory IN")
    tree.add_argument(
        "--jobs",
        "-j",
        type=_positive(4096, "jobs"),
        help="worker processes (default: the CPUs this process may run on)",
    )
    tree.add_argument(
        "--shard",
        metavar="K/N",
        type=_shard,
        help="convert only the K-th of N disjoint parts of the tree (K from 0 to N-1), "
        "chosen by a hash of each file's relative path, the same on every machine",
    )
    tree.add_argument(
        "--report",
        metavar="FILE",
        help='write one JSON line per audio file to FILE ("-": standard output): path, '
        "output, status (converted, skipped or failed), frames, seconds, error",
    )
    tree.add_argument(
        "--progress",
        action="store_true",
        help="show progress and the summary even when standard error is not a terminal",
    )
    parser.add_argument("--version", action=_Version)
    return parser.parse_args(argv)


def _shard(text: str) -> tuple[int, int]:
    k, slash, n = text.partition("/")
    try:
        index, count = int(k), int(n)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a shard is K/N, such as 0/4, got {text!r}") from None
    if not slash or not 1 <= count <= 1 << 32 or not 0 <= index < count:
        raise argparse.ArgumentTypeError(f"a shard K/N has 0 <= K < N, got {text!r}")
    return index, count


def _warn(text: str) -> None:
    print(f"{PROG}: warning: {text}", file=sys.stderr)


@dataclass
class Converted:
    """What convert_file() did: the converter's result, the input's format, the warnings
    to print (none printed yet) and the error to report after them, if any."""

    result: Result
    wav: WavInput
    warnings: list[str]
    error: str | None  # a truncated input without allow_truncated: the output is written


Write = Callable[[Fill], None]  # puts a whole output in place, filled by the Fill it is given


def convert_file(
    input: str,
    output: str,
    rate: int,
    channels: int,
    dtype: Dtype,
    *,
    force: bool = False,
    allow_truncated: bool = False,
    output_format: OutputFormat = "wav",
    keep_truncated: bool = True,
    sync: bool = True,
    channel: int | None = None,
    write: Write | None = None,
) -> Converted:
    """Converts the file (or standard input, "-") `input` into `output` (a file, through a
    temporary file and a rename, or standard output, "-"; or as `write` puts it in place).
    `channel` (from 1): that input channel alone, rather than the mean of all of them.
    An input cut short (a truncated data chunk, a decoding error, fewer frames than the
    file declares) is an error unless `allow_truncated`: with `keep_truncated` the output
    holds what was there and the error is returned, to be said after the warnings;
    otherwise it is raised and the output left unwritten. `sync`: the output file's data
    reaches the disk before it is renamed into place."""
    name = "<stdin>" if input == "-" else input
    out_name = "<stdout>" if output == "-" else output
    if output_format == "flac":
        check_flac_output(rate, channels, dtype, output)
    else:
        check_output_format(rate, channels, dtype)
    src, reader, wav, decoded = _open_audio(input, name)
    problem: str | None = None
    try:
        source_mode = None if input == "-" else os.stat(input).st_mode
        result: Result | None = None

        def fill(dst: BinaryIO) -> None:
            nonlocal result, problem
            if output_format == "flac":
                if not _patchable(dst):
                    raise CliError(f"cannot write {out_name}: FLAC output needs a regular file")
                sink = FlacSink(dst, rate, channels)
                try:
                    result = convert(reader, cast(BinaryIO, sink), wav, rate, channels, dtype, name, channel)
                finally:
                    sink.close()
            else:
                result = convert(reader, dst, wav, rate, channels, dtype, name, channel)
            problem = decoded.problem() if decoded is not None else _truncated(name, result, wav)
            if problem is not None and not (allow_truncated or keep_truncated):
                raise CliError(problem)
            if input != "-":
                src.close()  # read to its end; Windows renames nothing over a file held open

        if write is not None:
            write(fill)
        elif output == "-":
            _write_stream(fill, sys.stdout.buffer)
        else:
            _write_file(output, fill, force, sync, source_mode)
    finally:
        if input != "-":
            src.close()
    assert result is not None
    warnings = list(wav.warnings) + ([] if decoded is None else decoded.warnings())
    if result.dropped:
        warnings.append(f"{name}: data ends inside a frame; its {result.dropped} bytes were dropped")
    error = None
    if problem is not None:
        if not allow_truncated:
            error = f"{problem}; {out_name} holds what was there (--allow-truncated accepts it)"
        else:
            warnings.append(problem)
    return Converted(result, wav, warnings, error)


def _open_audio(path: str, name: str) -> tuple[BinaryIO, BinaryIO, WavInput, DecodedInput | None]:
    """The input opened (to close), the stream to read its frames from, its format, and
    the decoder when libsndfile reads it. Which reader takes a file is told by its first
    bytes: PCM and float WAV (and anything read from a pipe) by this package's reader,
    every other container, and WAV of other encodings, by libsndfile."""
    src = _open_input(path)
    try:
        reader = _reader(src)
        head = b""
        if path != "-" and reader is src and _is_regular(src):
            head = bytes(cast(io.BufferedReader, src).peek(12)[:12])
            suffix = os.path.splitext(path)[1].lower()
            if not is_wav(head) and (sniffed_kind(head) is not None or suffix not in WAV_SUFFIXES):
                src.close()
                decoded, wav = _open_decoded(path, name, head, None)
                return cast(BinaryIO, decoded), cast(BinaryIO, decoded), wav, decoded
        try:
            return src, reader, read_header(reader, name), None
        except OtherFormat as e:
            if not head:
                raise
            src.close()
            decoded, wav = _open_decoded(path, name, head, e)
            return cast(BinaryIO, decoded), cast(BinaryIO, decoded), wav, decoded
    except BaseException:
        if path != "-":
            src.close()
        raise


def _open_decoded(path: str, name: str, head: bytes, refused: WavError | None) -> tuple[DecodedInput, WavInput]:
    """The file through libsndfile; without it, one line that names the extra.
    `refused`: why this package's WAV reader did not take it."""
    if not available():
        if refused is not None:
            raise WavError(f"{refused}; the formats extra reads it: {EXTRA_HINT}")
        raise WavError(f"{name}: reading {format_name(path, head)} needs the formats extra: {EXTRA_HINT}")
    try:
        return open_decoded(path, name, head)
    except WavError:
        if refused is not None:
            raise refused from None  # it says more than libsndfile does
        raise


def _is_regular(stream: BinaryIO) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        return False


def _truncated(name: str, result: Result, wav: WavInput) -> str | None:
    """Why a WAV's audio fell short of its header, if it did."""
    if not result.truncated:
        return None
    assert wav.data_bytes is not None
    return f"{name}: data chunk truncated: {result.consumed} of {wav.data_bytes} bytes"


def format_of(args: argparse.Namespace, output: str) -> OutputFormat:
    """--format, or else the format OUT's suffix names."""
    if args.format is not None:
        return cast(OutputFormat, args.format)
    suffix = os.path.splitext(output)[1]
    if suffix.lower() in UNWRITTEN_SUFFIXES:
        raise CliError(
            f"cannot write {output}: this tool writes WAV and FLAC, not {suffix}; "
            "name the output .wav or .flac, or choose with --format"
        )
    return "flac" if suffix.lower() == ".flac" else "wav"


def run(args: argparse.Namespace) -> int:
    """Converts as the arguments say; the exit status."""
    for path in (args.input, args.output):
        if "\0" in path:
            raise CliError(f"{path!r} is not a file name: it holds a NUL character")
    if args.input != "-" and os.path.isdir(args.input):
        from .batch import run_tree

        return run_tree(args)
    output_format = format_of(args, args.output)
    for option in ("jobs", "shard", "report"):
        if getattr(args, option) is not None:
            raise CliError(f"--{option} is for converting a directory; {args.input} is a file")
    if args.output == "-":
        if sys.stdout is None:
            raise CliError("cannot write standard output: it is closed")
        if sys.stdout.isatty():
            raise CliError(
                "refusing to write binary audio to a terminal; redirect it or name a file"
            )
    channels: int = args.channels
    dtype: Dtype = "f32" if args.dtype == "f32" else "i16"
    done = convert_file(
        args.input,
        args.output,
        args.rate,
        channels,
        dtype,
        force=args.force,
        allow_truncated=args.allow_truncated,
        output_format=output_format,
        channel=args.channel,
    )
    for text in done.warnings:
        _warn(text)
    if done.error is not None:
        raise CliError(done.error)
    if sys.stderr.isatty():
        name = "<stdin>" if args.input == "-" else args.input
        out_name = "<stdout>" if args.output == "-" else args.output
        print(
            f"{PROG}: {name} ({done.wav.rate} Hz, {done.wav.channels} ch) -> {out_name} "
            f"({args.rate} Hz, {channels} ch, {dtype}), {done.result.frames / args.rate:.2f} s",
            file=sys.stderr,
        )
    return 0


def _die_of(signum: int) -> int:
    """Ends the process by `signum`, as its sender or the shell expects; the status if
    that fails."""
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum


def main(argv: list[str] | None = None) -> int:
    """Entry point of sonoweave-convert; returns the exit status."""
    if sys.stderr is None:  # started without it: messages go nowhere, not into the output
        sys.stderr = open(os.devnull, "w")
    args = parse_args(argv)
    try:
        _load_extension()
        with _fatal_signals_caught(), _interrupts_raised():
            return run(args)
    except (CliError, WavError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"{PROG}: error: {str(e) or 'out of memory'}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated as e:
        return _die_of(e.signum)
    except BrokenPipeError:
        # The reader of the output went away: end as filters do, by SIGPIPE (141 in a
        # shell). Where there is no such signal, the same status.
        if hasattr(signal, "SIGPIPE"):
            return _die_of(signal.SIGPIPE)
        if sys.stdout is not None:  # no second error when standard output is flushed at exit
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"{PROG}: error: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    except Exception as e:  # a fault of this tool or a library beneath it: still one line
        print(f"{PROG}: error: {one_line(e)}", file=sys.stderr)
        return 1


def one_line(e: BaseException) -> str:
    """An unexpected exception as one line: its type, and its message on one line."""
    text = " ".join(str(e).split())
    return f"{type(e).__name__}: {text}" if text else type(e).__name__
