"""A pre-forking conversion server: tables built once in the parent, shared by every worker.

The parent calls prewarm() for the rate pairs it serves, then forks its workers. Each
worker inherits the coefficient tables copy-on-write; tables are never written after
they are built, so their pages stay shared, and a worker's converters start at once,
with no filter design. A pair that was not prewarmed is built in the worker that first
needs it, for that worker alone.

The workers accept connections on one loopback socket. A request is "<IIII" (in_rate,
in_channels, out_rate, byte count) followed by the PCM; the reply is "<II" (the worker's
table count, byte count) followed by mono i16 PCM. The server takes only the rates it
expects and requests of bounded size: a client must not choose what the process designs
(each new ratio is a table built with the GIL held and kept for good). Anything else gets
the byte count 0xFFFFFFFF and no audio.

    python examples/prefork_server.py
"""

import os
import signal
import socket
import struct
import traceback
import wave
from pathlib import Path

import sonoweave

PREWARMED = [(48000, 16000), (48000, 8000), (44100, 16000), (16000, 48000)]
RATES = {8000, 16000, 22050, 24000, 44100, 48000}  # what this service accepts
MAX_CHANNELS = 8
MAX_REQUEST = 1 << 24  # bytes of PCM
REFUSED = 0xFFFFFFFF
WORKERS = 3


def recv_exact(conn: socket.socket, n: int) -> bytes:
    parts: list[bytes] = []
    while n:
        part = conn.recv(min(n, 1 << 16))
        if not part:
            raise ConnectionError("peer closed the connection")
        parts.append(part)
        n -= len(part)
    return b"".join(parts)


def serve(listener: socket.socket) -> None:
    while True:
        conn, _ = listener.accept()
        with conn:
            in_rate, channels, out_rate, size = struct.unpack("<IIII", recv_exact(conn, 16))
            if not ({in_rate, out_rate} <= RATES and 1 <= channels <= MAX_CHANNELS and size <= MAX_REQUEST):
                conn.sendall(struct.pack("<II", sonoweave.table_count(), REFUSED))
                continue
            out = sonoweave.Converter(in_rate, channels, out_rate, 1).process(recv_exact(conn, size))
            conn.sendall(struct.pack("<II", sonoweave.table_count(), len(out)) + out)


def request(port: int, pcm: bytes, in_rate: int, channels: int, out_rate: int) -> tuple[int, bytes]:
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(struct.pack("<IIII", in_rate, channels, out_rate, len(pcm)) + pcm)
        tables, size = struct.unpack("<II", recv_exact(conn, 8))
        return tables, b"" if size == REFUSED else recv_exact(conn, size)


def main() -> None:
    with wave.open(str(Path(__file__).with_name("speech.wav")), "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        pcm = w.readframes(w.getnframes())

    tables = sonoweave.prewarm(PREWARMED)  # before the fork: built once, shared by all
    print(f"parent: {tables} tables built before forking {WORKERS} workers")

    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    workers: list[int] = []
    try:
        for _ in range(WORKERS):
            pid = os.fork()
            if pid == 0:
                status = 0
                try:
                    serve(listener)
                except BaseException:
                    traceback.print_exc()
                    status = 1
                finally:
                    os._exit(status)  # never return into the parent's code
            workers.append(pid)
        listener.close()

        for out_rate in (16000, 8000):
            worker_tables, out = request(port, pcm, rate, channels, out_rate)
            assert out == sonoweave.Converter(rate, channels, out_rate, 1).process(pcm)
            assert worker_tables == tables, "a worker had to build a prewarmed table"
            print(f"{rate} -> {out_rate}: {len(out) // 2} samples, worker holds {worker_tables} tables")

        # A client naming a ratio of its own choosing is turned away before any design.
        worker_tables, out = request(port, b"", 1048575, 1, 2)
        assert (worker_tables, out) == (tables, b"")
        print("1048575 -> 2: refused")

        # 48000 -> 22050 was not prewarmed: the worker that serves it builds it, for itself.
        worker_tables, out = request(port, pcm, rate, channels, 22050)
        assert worker_tables == tables + 1
        print(f"{rate} -> 22050: {len(out) // 2} samples, worker holds {worker_tables} tables")
    finally:
        for pid in workers:
            os.kill(pid, signal.SIGTERM)
        for pid in workers:
            os.waitpid(pid, 0)
    assert sonoweave.table_count() == tables
    print(f"parent: still {tables} tables")


if __name__ == "__main__":
    main()
