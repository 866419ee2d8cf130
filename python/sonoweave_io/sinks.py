"""Where converted samples go. The output format is decided once, by the sink chosen;
each sink takes samples and writes its own container around them.

- WavSink: a WAV header first (its sizes from the input's header when the output cannot
  seek, patched at the end when it can), the samples, and the LIST/INFO chunks the input
  carries after its audio.
- FlacSink: the samples through libsndfile's encoder, as 16-bit FLAC into a regular file.
"""

from __future__ import annotations

import os
import stat
from typing import BinaryIO, Protocol

from .errors import ConversionError
from .formats import soundfile_module
from .outputs import patchable
from .samples import Dtype
from .wav import WavInput, read_exact, read_trailing_info
from .wavheader import exceeds_riff, wav_header


class Sink(Protocol):
    def start(self) -> None: ...
    def write(self, samples: bytes | bytearray | memoryview) -> None: ...
    def finish(self, frames: int, whole: bool) -> None:
        """`frames` were written; `whole`: the input's data was read to its declared end."""
        ...

    def close(self) -> None:
        """Lets go of what the sink holds, finished or not."""
        ...


class WavSink:
    """A WAV of `channels` of `dtype` at `rate` into `dst`, from its current position.

    A regular file gets its header's sizes once the data is done. Anything else (a pipe, a
    FIFO, a device) gets the header first, with the sizes the input's header implies, or
    UNKNOWN_SIZE when it gives none, then the output as it is made, flushed piece by piece.
    Every size is settled, and any refusal made, before the first byte goes out."""

    def __init__(
        self, dst: BinaryIO, src: BinaryIO, wav: WavInput, rate: int, channels: int, dtype: Dtype, name: str
    ) -> None:
        self._dst, self._src, self._wav, self._name = dst, src, wav, name
        self._rate, self._channels = rate, channels
        self._dtype: Dtype = dtype
        self._info = b"".join(wav.info)
        self._patch = patchable(dst)
        self._start = dst.tell() if self._patch else 0
        self._trailing = b""
        self._ahead = False
        self._wide = False

    def start(self) -> None:
        wav, info = self._wav, self._info
        expected = None if wav.data_bytes is None else wav.data_bytes // wav.block_align * self._rate // wav.rate
        if self._patch:
            self._wide = expected is None or exceeds_riff(self._channels, self._dtype, expected, info)
            self._dst.write(wav_header(self._rate, self._channels, self._dtype, expected or 0, info, wide=self._wide))
            return
        chunks = self._info_after_data()
        self._ahead = chunks is not None
        self._trailing = b"".join(chunks or [])
        trailing = len(self._trailing)
        self._wide = expected is not None and exceeds_riff(self._channels, self._dtype, expected, info, trailing)
        self._dst.write(wav_header(self._rate, self._channels, self._dtype, expected, info, trailing, self._wide))
        self._dst.flush()

    def _info_after_data(self) -> list[bytes] | None:
        """The LIST/INFO chunks after data of known size in a regular file, read ahead; the
        data is then read from where it was. None where that cannot be done: a stream reads
        forward only."""
        src, wav = self._src, self._wav
        if wav.data_bytes is None:
            return None
        try:
            if not stat.S_ISREG(os.fstat(src.fileno()).st_mode):
                return None
            at = src.tell()
        except (OSError, ValueError, AttributeError):
            return None
        src.seek(at + wav.data_bytes + (wav.data_bytes & 1))
        info = read_trailing_info(src, self._name, wav.warnings, wav)
        src.seek(at)
        return info

    def write(self, samples: bytes | bytearray | memoryview) -> None:
        self._dst.write(samples)
        if not self._patch:
            self._dst.flush()

    def finish(self, frames: int, whole: bool) -> None:
        wav, src, dst, name = self._wav, self._src, self._dst, self._name
        if whole:
            if wav.data_bytes is not None and wav.data_bytes & 1:
                read_exact(src, 1)
            if self._patch:
                self._trailing = b"".join(read_trailing_info(src, name, wav.warnings, wav))
                trailing = len(self._trailing)
                if not self._wide and exceeds_riff(self._channels, self._dtype, frames, self._info, trailing):
                    wav.warnings.append(
                        f"{name}: LIST chunks after the audio not carried over: they would "
                        "take the output over the 4 GiB of a WAV file"
                    )
                    self._trailing = b""
            elif not self._ahead and read_trailing_info(src, name, wav.warnings, wav):
                wav.warnings.append(
                    f"{name}: LIST chunks after the audio not carried over: a streamed "
                    "output's header goes out before they are read"
                )
            dst.write(self._trailing)
        if self._patch:
            header = wav_header(
                self._rate, self._channels, self._dtype, frames, self._info, len(self._trailing), self._wide
            )
            dst.seek(self._start)
            dst.write(header)
            dst.seek(0, os.SEEK_END)
        else:
            dst.flush()

    def close(self) -> None:
        pass


class FlacSink:
    """16-bit FLAC of `channels` at `rate` into `dst`, a regular file: libsndfile writes
    STREAMINFO last."""

    def __init__(self, dst: BinaryIO, rate: int, channels: int, out_name: str) -> None:
        if not patchable(dst):
            raise ConversionError(f"cannot write {out_name}: FLAC output needs a regular file")
        self._dst, self._rate, self._channels = dst, rate, channels
        self._frame = 2 * channels
        self._carry = b""
        self._encoder = None

    def start(self) -> None:
        soundfile = soundfile_module("writing FLAC")
        self._encoder = soundfile.SoundFile(
            self._dst, "w", samplerate=self._rate, channels=self._channels, format="FLAC", subtype="PCM_16"
        )

    def write(self, samples: bytes | bytearray | memoryview) -> None:
        assert self._encoder is not None
        chunk = self._carry + bytes(samples) if self._carry else bytes(samples)
        whole = len(chunk) - len(chunk) % self._frame
        if whole:
            self._encoder.buffer_write(chunk[:whole], dtype="int16")
        self._carry = chunk[whole:]

    def finish(self, frames: int, whole: bool) -> None:
        self.close()

    def close(self) -> None:
        if self._encoder is not None:
            self._encoder.close()
            self._encoder = None
