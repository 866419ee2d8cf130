"""Many streams on a thread pool, and what the threads gain.

Each stream gets its own Converter; a converter carries one stream's history and
refuses a second caller while busy (RuntimeError "Already borrowed"), so it must
never be shared between threads. process() releases the GIL for the numeric work of
a call long enough to gain from it, so streams fed in large pieces (here one second
of audio per call, as when converting recordings) convert in parallel on all cores.
Calls of a few tens of milliseconds keep the GIL: a pool of threads feeding such
small packets runs no faster than one thread.

The same streams are converted on one thread and on the pool, in turn, several
times; the best time of each is printed with their ratio.

    python examples/thread_pool.py [STREAMS [SECONDS]]
"""

import hashlib
import os
import sys
import time
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import sonoweave

RUNS = 5  # runs of each mode, alternating; the best of each is compared


def convert_stream(pcm: memoryview, rate: int, channels: int, out_rate: int) -> bytes:
    conv = sonoweave.Converter(rate, channels, out_rate, 1)  # this stream's own converter
    chunk = 2 * channels * rate  # one second per call
    return b"".join(conv.process(pcm[i : i + chunk]) for i in range(0, len(pcm), chunk))


def main() -> None:
    streams = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with wave.open(str(Path(__file__).with_name("speech.wav")), "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        sample = w.readframes(w.getnframes())
    # The sample repeated to the stream's length; slices of a memoryview are not copies.
    pcm = memoryview((sample * (seconds * rate * 2 * channels // len(sample) + 1))[: seconds * rate * 2 * channels])
    targets = [(8000, 16000, 22050, 44100)[i % 4] for i in range(streams)]
    sonoweave.prewarm([(rate, r) for r in set(targets)])  # table design stays out of the timing

    workers = os.cpu_count() or 1
    serial: list[bytes] = []
    parallel: list[bytes] = []
    serial_s = parallel_s = float("inf")
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for _ in range(RUNS):
            start = time.perf_counter()
            serial = [convert_stream(pcm, rate, channels, r) for r in targets]
            serial_s = min(serial_s, time.perf_counter() - start)
            start = time.perf_counter()
            jobs = [pool.submit(convert_stream, pcm, rate, channels, r) for r in targets]
            parallel = [job.result() for job in jobs]
            parallel_s = min(parallel_s, time.perf_counter() - start)

    assert parallel == serial, "threads changed the output"
    digest = hashlib.sha256(b"".join(parallel)).hexdigest()[:16]
    print(f"{streams} streams of {seconds} s, identical on {workers} threads and on one; sha256 {digest}")
    print(
        f"one thread {serial_s * 1000:.0f} ms, {workers} threads {parallel_s * 1000:.0f} ms: "
        f"{serial_s / parallel_s:.2f}x (best of {RUNS} runs each)"
    )


if __name__ == "__main__":
    main()
