"""Opening an input: a file, standard input, or a FIFO; and which reader takes it.

What reads a file is told by its first bytes, never its name: PCM and float WAV (and
anything from a pipe) by this package's reader (wav.py), every other container, and WAV
of other encodings, by libsndfile (formats.py), which the formats extra brings.
"""

from __future__ import annotations

import io
import os
import select
import stat
import sys
from typing import TYPE_CHECKING, BinaryIO, cast

from .errors import STDIN, TERMINAL_IN, ConversionError
from .formats import (
    EXTRA_HINT,
    WAV_SUFFIXES,
    DecodedInput,
    available,
    format_name,
    is_wav,
    open_decoded,
    sniffed_kind,
)
from .wav import OtherFormat, WavError, WavInput, read_header

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer



def shown(path: str, stream: str) -> str:
    """`path` as messages name it: `stream` for "-"."""
    return stream if path == "-" else path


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
            raise ConversionError(f"cannot open {path}: {e.strerror}") from None
    if sys.stdin is None:
        raise ConversionError("cannot read standard input: it is closed")
    if sys.stdin.isatty():
        raise ConversionError(TERMINAL_IN)
    return sys.stdin.buffer


def _is_regular(stream: BinaryIO) -> bool:
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        return False


class Input:
    """An opened input: `stream` to read its frames from, their format, the decoder when
    libsndfile reads it, and close() for what was opened."""

    def __init__(self, opened: BinaryIO | None, stream: BinaryIO, wav: WavInput, decoded: DecodedInput | None) -> None:
        self._opened = opened
        self.stream = stream
        self.wav = wav
        self.decoded = decoded

    def close(self) -> None:
        if self.decoded is not None:
            self.decoded.close()
        if self._opened is not None:
            self._opened.close()


def open_audio(path: str) -> Input:
    """Opens the file `path` ("-": standard input) and reads its header."""
    name = shown(path, STDIN)
    src = _open_input(path)
    opened = None if path == "-" else src
    try:
        reader = _reader(src)
        head = b""
        if path != "-" and reader is src and _is_regular(src):
            head = bytes(cast(io.BufferedReader, src).peek(12)[:12])
            suffix = os.path.splitext(path)[1].lower()
            if not is_wav(head) and (sniffed_kind(head) is not None or suffix not in WAV_SUFFIXES):
                src.close()
                return _decoded(path, name, head, None)
        try:
            return Input(opened, reader, read_header(reader, name), None)
        except OtherFormat as e:
            if not head:
                raise
            src.close()
            return _decoded(path, name, head, e)
    except BaseException:
        if opened is not None:
            opened.close()
        raise


def _decoded(path: str, name: str, head: bytes, refused: WavError | None) -> Input:
    """The file through libsndfile; without it, one line that names the extra.
    `refused`: why this package's WAV reader did not take it."""
    if not available():
        if refused is not None:
            raise WavError(f"{refused}; the formats extra reads it: {EXTRA_HINT}")
        raise WavError(f"{name}: reading {format_name(path, head)} needs the formats extra: {EXTRA_HINT}")
    try:
        decoded, wav = open_decoded(path, name, head)
    except WavError:
        if refused is not None:
            raise refused from None  # it says more than libsndfile does
        raise
    return Input(None, cast(BinaryIO, decoded), wav, decoded)
