"""Many streams on a thread pool.

Each stream gets its own Converter; a converter carries one stream's history and
refuses a second caller while busy (RuntimeError "Already borrowed"), so it must
never be shared between threads. process() releases the GIL for the numeric work,
so the streams convert in parallel on all cores.

    python examples/thread_pool.py [STREAMS]
"""

import hashlib
import os
import sys
import time
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import sonoweave

CHUNK = 4800 * 4  # 100 ms of 48 kHz stereo


def convert_stream(pcm: bytes, rate: int, channels: int, out_rate: int) -> bytes:
    conv = sonoweave.Converter(rate, channels, out_rate, 1)  # this stream's own converter
    return b"".join(conv.process(pcm[i : i + CHUNK]) for i in range(0, len(pcm), CHUNK))


def main() -> None:
    streams = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    with wave.open(str(Path(__file__).with_name("speech.wav")), "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        pcm = w.readframes(w.getnframes())
    targets = [(8000, 16000, 22050, 44100)[i % 4] for i in range(streams)]

    start = time.perf_counter()
    serial = [convert_stream(pcm, rate, channels, r) for r in targets]
    serial_s = time.perf_counter() - start

    workers = os.cpu_count() or 1
    start = time.perf_counter()
    with ThreadPoolExecutor(max_workers=workers) as pool:
        jobs = [pool.submit(convert_stream, pcm, rate, channels, r) for r in targets]
        parallel = [job.result() for job in jobs]
    parallel_s = time.perf_counter() - start

    assert parallel == serial, "threads changed the output"
    digest = hashlib.sha256(b"".join(parallel)).hexdigest()[:16]
    print(f"{streams} streams, identical on {workers} threads and on one; sha256 {digest}")
    print(f"one thread {serial_s * 1000:.0f} ms, {workers} threads {parallel_s * 1000:.0f} ms")


if __name__ == "__main__":
    main()
