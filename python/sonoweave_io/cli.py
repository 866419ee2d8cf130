"""The command line, sonoweave-convert: arguments in, one Settings object built from
them, the file or directory run, and every failure turned into one line and an exit
status (0 done, 1 failed, 2 bad arguments, 130 interrupted, a signal's own death)."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from collections.abc import Callable
from typing import TextIO

from .errors import (
    PROG,
    STDIN,
    STDOUT,
    TERMINAL_OUT,
    ConversionError,
    extension,
    one_line,
)
from .files import convert_file
from .inputs import shown
from .progress import TreeProgress
from .settings import Settings
from .signals import Terminated, die_of, fatal_signals_caught, interrupts_raised
from .tree import TreeRun, Walk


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


class _Version(argparse.Action):
    """--version: the version of the extension a run would use, or why it cannot load."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: object) -> None:
        super().__init__(
            option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="show the version and exit"
        )

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        try:
            version = extension().__version__
        except ConversionError as e:
            parser.exit(1, f"{PROG}: error: {e}\n")
        print(f"{PROG} {version}")
        parser.exit()


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Convert a WAV file (8-bit unsigned, 16/24/32-bit integer or 32/64-bit "
        "float PCM; with the formats extra, FLAC, Ogg, MP3, AIFF and whatever else libsndfile "
        "reads, told by content), or every audio file under a "
        "directory: mix down to mono, resample and encode in one pass. The filter's delay "
        "is removed, so the output lines up with the input.",
        epilog='Use "-" for IN to read standard input and for OUT to write standard output. '
        "A pipe gets the output as it is made: a run that fails there has written part of it. "
        "A directory IN is converted file by file into the same tree under OUT, in "
        "parallel; a file is skipped when its output is whole, in this run's format and "
        "carries its input's modification time (--force converts it again). "
        "Exit status: 0 done, 1 failed (or a truncated input; for a directory, any file "
        "failed), 2 bad arguments, "
        "130 interrupted, 141 (SIGPIPE) the reader of OUT went away.",
    )
    parser.add_argument(
        "input",
        metavar="IN",
        help="audio file to read (WAV; FLAC, Ogg, MP3 and more with the formats extra), or a "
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
        "is mixed down to mono (or one of its channels taken, --channel); more channels are "
        "copies of that, never the input's own channels",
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
        help="an input cut short (a data chunk shorter than its header says, a compressed "
        "file that stops decoding or ends early) is a warning, and what there is converted, "
        "not an error",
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
        "chosen by a hash of each file's relative path less its suffix, the same on every machine",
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


def warn(text: str) -> None:
    print(f"{PROG}: warning: {text}", file=sys.stderr)


def settings_of(args: argparse.Namespace) -> Settings:
    return Settings(
        rate=args.rate,
        channels=args.channels,
        dtype="f32" if args.dtype == "f32" else "i16",
        channel=args.channel,
        format="flac" if args.format == "flac" else "wav" if args.format == "wav" else None,
        force=args.force,
        allow_truncated=args.allow_truncated,
    )


def run(args: argparse.Namespace) -> int:
    """Converts as the arguments say; the exit status."""
    for path in (args.input, args.output):
        if "\0" in path:
            raise ConversionError(f"{path!r} is not a file name: it holds a NUL character")
    settings = settings_of(args)
    if args.input != "-" and os.path.isdir(args.input):
        return run_tree(args, settings)
    settings.output_format(args.output)
    for option in ("jobs", "shard", "report"):
        if getattr(args, option) is not None:
            raise ConversionError(f"--{option} is for converting a directory; {args.input} is a file")
    if args.output == "-":
        if sys.stdout is None:
            raise ConversionError("cannot write standard output: it is closed")
        if sys.stdout.isatty():
            raise ConversionError(TERMINAL_OUT)
    done = convert_file(args.input, args.output, settings)
    for text in done.warnings:
        warn(text)
    if done.error is not None:
        raise ConversionError(done.error)
    if sys.stderr.isatty():
        print(
            f"{PROG}: {shown(args.input, STDIN)} ({done.wav.rate} Hz, {done.wav.channels} ch) -> "
            f"{shown(args.output, STDOUT)} ({settings.rate} Hz, {settings.channels} ch, {settings.dtype}), "
            f"{done.result.frames / settings.rate:.2f} s",
            file=sys.stderr,
        )
    return 0


def _open_report(path: str | None) -> TextIO | None:
    if path is None:
        return None
    if path == "-":
        return sys.stdout
    try:
        return open(path, "w", encoding="utf-8")
    except OSError as e:
        raise ConversionError(f"cannot write {path}: {e.strerror}") from None


def run_tree(args: argparse.Namespace, settings: Settings) -> int:
    """Converts the tree IN into OUT; 1 if any file failed, else 0."""
    run = TreeRun(args.input, args.output, settings, jobs=args.jobs, shard=args.shard)
    report = _open_report(args.report)
    progress = TreeProgress(run.walk, Walk(run.job, args.shard), args.progress or sys.stderr.isatty())
    records = run.records(progress.start, progress.draw)
    try:
        for record in records:
            progress.count(record)
            if record.error or record.warnings:
                progress.clear()
                for text in record.warnings:
                    warn(text)
                if record.error:
                    print(f"{PROG}: error: {record.error}", file=sys.stderr)
            if report is not None:
                report.write(record.json() + "\n")
                report.flush()
            progress.draw()
    finally:
        records.close()  # an interrupted run ends its workers here
        progress.clear()
        if report is not None and report is not sys.stdout:
            report.close()
    print(progress.summary(), file=sys.stderr)
    return 1 if progress.counts.failed else 0


def main(argv: list[str] | None = None) -> int:
    """Runs sonoweave-convert with `argv` (default: the process's); returns the exit status."""
    if sys.stderr is None:  # started without it: messages go nowhere, not into the output
        sys.stderr = open(os.devnull, "w")
    args = parse_args(argv)
    try:
        extension()
        with fatal_signals_caught(), interrupts_raised():
            return run(args)
    except ConversionError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except MemoryError as e:
        print(f"{PROG}: error: {str(e) or 'out of memory'}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated as e:
        return die_of(e.signum)
    except BrokenPipeError:
        # The reader of the output went away: end as filters do, by SIGPIPE (141 in a
        # shell). Where there is no such signal, the same status.
        if hasattr(signal, "SIGPIPE"):
            return die_of(signal.SIGPIPE)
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
