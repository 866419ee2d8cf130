"""Reference and memory leaks: every entry point on its success and error paths.

Run as a script, this file calls each case many times and prints, per case, the
growth per round of the interpreter's total reference count (a debug build has
sys.gettotalrefcount) or, on a release build, of the memory tracemalloc sees plus the
reference counts of the objects the calls are handed. tests/test_limits.py runs it in
a fresh interpreter: the release one, and Debian's python3.11-dbg against a debug build
of the module. It needs no pytest: the debug interpreter has none.
"""

import array
import collections
import sys

import sonoweave
from sonoweave import Converter
from support import BORROWED, MUTABLY_BORROWED, Index, IndexRaising, LyingSequence, Unprintable

ROUNDS, CALLS = 4, 400


def type_error_with_cause():
    try:
        raise KeyError("inner")
    except KeyError as e:
        err = TypeError("outer")
        err.__cause__ = e
        return err


class FailingLen(LyingSequence):
    def __len__(self):
        raise RuntimeError("no length")


class FailingItem:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError(i)


class Str(str):
    pass


Pair = collections.namedtuple("Pair", "a b")
PCM = bytes(range(256)) * 16
HUGE = bytes(2_000_000)
DOUBLES = array.array("h", [1, 2, 3, 4])

# Objects handed to the calls; their reference counts must come back.
WATCHED = [Converter, PCM, HUGE, DOUBLES, None, True]


def cases():
    conv = Converter(44100, 2, 48000, 1)
    huge_out = Converter(8000, 1, 192000, 65535, "f32")  # 6.3 TB for HUGE: MemoryError
    ok = (44100, 2, 48000, 1)

    def raising(call, *types):
        def run():
            try:
                call()
            except types:
                return
            raise AssertionError("did not raise")
        return run

    success = {
        "Converter equal rates": lambda: Converter(16000, 1, 16000, 1),
        "Converter resampling": lambda: Converter(*ok, "f32"),
        "Converter keywords": lambda: Converter(in_rate=44100, in_channels=2, out_rate=48000,
                                                out_channels=1, out_dtype="i16"),
        "Converter __index__ and str subclass": lambda: Converter(Index(44100), True, 48000, 1, Str("f32")),
        "process bytes": lambda: conv.process(PCM),
        "process bytearray": lambda: conv.process(bytearray(PCM)),
        "process memoryview window": lambda: conv.process(memoryview(PCM)[3:1001]),
        "process 2-D memoryview": lambda: conv.process(memoryview(PCM).cast("B", [64, 64])),
        "process array": lambda: conv.process(array.array("B", PCM[:100])),
        "process keyword": lambda: conv.process(data=PCM[:7]),
        "process empty": lambda: conv.process(b""),
        "reset": conv.reset,
        "latency_samples": lambda: conv.latency_samples,
        "prewarm": lambda: sonoweave.prewarm([(44100, 48000), Pair(48000, 16000), (8000, 8000)]),
        "prewarm odd sequences": lambda: (sonoweave.prewarm(LyingSequence()),
                                          sonoweave.prewarm(FailingLen())),
        "table_count": sonoweave.table_count,
    }
    errors = {
        "Converter missing arguments": raising(lambda: Converter(), TypeError),
        "Converter too many": raising(lambda: Converter(*ok, "i16", 1), TypeError),
        "Converter unknown keyword": raising(lambda: Converter(*ok, rate=1), TypeError),
        "Converter multiple values": raising(lambda: Converter(*ok, in_rate=1), TypeError),
        "Converter float rate": raising(lambda: Converter(44100.0, 2, 48000, 1), TypeError),
        "Converter wrapped cause": raising(
            lambda: Converter(IndexRaising(type_error_with_cause), 2, 48000, 1), TypeError),
        "Converter unprintable error": raising(
            lambda: Converter(IndexRaising(lambda: TypeError(Unprintable())), 2, 48000, 1), TypeError),
        "Converter __index__ raising": raising(
            lambda: Converter(44100, IndexRaising(lambda: KeyError(1)), 48000, 1), KeyError),
        "Converter rate overflow": raising(lambda: Converter(2**32, 2, 48000, 1), OverflowError),
        "Converter negative rate": raising(lambda: Converter(-1, 2, 48000, 1), OverflowError),
        "Converter channel overflow": raising(lambda: Converter(44100, 2**80, 48000, 1), OverflowError),
        "Converter dtype None": raising(lambda: Converter(*ok, None), TypeError),
        "Converter dtype text": raising(lambda: Converter(*ok, 'x"\u0301\u00e9\x07'), ValueError),
        "Converter dtype surrogate": raising(lambda: Converter(*ok, "\ud800"), UnicodeEncodeError),
        "Converter zero rate": raising(lambda: Converter(0, 2, 48000, 1), ValueError),
        "Converter zero channels": raising(lambda: Converter(44100, 0, 48000, 1), ValueError),
        "Converter ratio too large": raising(lambda: Converter(1, 1, 1048577, 1), ValueError),
        "process no argument": raising(lambda: conv.process(), TypeError),
        "process two arguments": raising(lambda: conv.process(PCM, PCM), TypeError),
        "process unknown keyword": raising(lambda: conv.process(buffer=PCM), TypeError),
        "process str": raising(lambda: conv.process("pcm"), TypeError),
        "process item size 2": raising(lambda: conv.process(DOUBLES), BufferError),
        "process format b": raising(lambda: conv.process(memoryview(PCM).cast("b")), BufferError),
        "process strided": raising(lambda: conv.process(memoryview(PCM)[::2]), ValueError),
        "process output too large": raising(lambda: huge_out.process(HUGE), MemoryError),
        "reset with argument": raising(lambda: conv.reset(1), TypeError),
        "unbound process": raising(lambda: Converter.process(5, PCM), TypeError),
        "prewarm str": raising(lambda: sonoweave.prewarm("ab"), TypeError),
        "prewarm int": raising(lambda: sonoweave.prewarm(5), TypeError),
        "prewarm list item": raising(lambda: sonoweave.prewarm([[1, 2]]), TypeError),
        "prewarm tuple of 3": raising(lambda: sonoweave.prewarm([(1, 2, 3)]), ValueError),
        "prewarm overflow": raising(lambda: sonoweave.prewarm([(2**32, 1)]), OverflowError),
        "prewarm float": raising(lambda: sonoweave.prewarm([(1.0, 2)]), TypeError),
        "prewarm failing item": raising(lambda: sonoweave.prewarm(FailingItem()), KeyError),
        "prewarm ratio too large": raising(
            lambda: sonoweave.prewarm([(44100, 48000), (1048577, 1)]), ValueError),
        "prewarm missing": raising(lambda: sonoweave.prewarm(), TypeError),
        "table_count argument": raising(lambda: sonoweave.table_count(1), TypeError),
    }
    return {**success, **errors}


class NotRefused(AssertionError):
    """A call on a converter held by another thread went through."""


def borrowed_cases():
    """The refusals of a converter that another thread holds inside process."""
    conv = Converter(44100, 2, 48000, 1, "f32")

    def refused(call, message):
        def run():
            try:
                call()
            except RuntimeError as e:
                assert str(e) == message
                return
            raise NotRefused("not refused")
        return run

    return conv, {
        "process while borrowed": refused(lambda: conv.process(PCM), BORROWED),
        "reset while borrowed": refused(conv.reset, BORROWED),
        "latency_samples while borrowed": refused(lambda: conv.latency_samples, MUTABLY_BORROWED),
    }


def measure():
    """{case: [growth per round]}: total references on a debug build, else traced
    bytes plus the watched objects' references."""
    import gc
    import tracemalloc

    sys.unraisablehook = lambda unraisable: None  # the unprintable case reports one per call
    debug = hasattr(sys, "gettotalrefcount")
    if not debug:
        tracemalloc.start()

    def level():
        gc.collect()  # the exceptions with a cause and a traceback form cycles
        if debug:
            return sys.gettotalrefcount()
        return tracemalloc.get_traced_memory()[0] + sum(sys.getrefcount(o) for o in WATCHED)

    def rounds(call):
        # Warm caches, free lists and scratch: under AddressSanitizer the interpreter's
        # own caches settle only after a thousand calls or so of some cases.
        for _ in range(3 * CALLS):
            call()
        growth = []
        for _ in range(ROUNDS):
            before = level()
            for _ in range(CALLS):
                call()
            growth.append(level() - before)
        return growth

    results = {name: rounds(call) for name, call in cases().items()}

    import threading

    held, refusals = borrowed_cases()
    long_input = bytes(80_000_000)  # 20 million frames: a call of about 0.1 s
    for name, call in refusals.items():
        while True:
            base = sys.getrefcount(long_input)
            thread = threading.Thread(target=held.process, args=(long_input,))
            thread.start()
            while sys.getrefcount(long_input) < base + 2:  # args and view: inside the call
                pass
            try:
                growth = rounds(call)
            except NotRefused:
                # Went through while the worker is still inside: a real fault. Else the
                # worker may have finished first (the call takes some tens of ms): again.
                if sys.getrefcount(long_input) >= base + 2:
                    raise
                thread.join()
                continue
            inside = sys.getrefcount(long_input) >= base + 2
            thread.join()
            if inside:
                break
        results[name] = growth
    return debug, results



if __name__ == "__main__":
    print(repr(measure()))
