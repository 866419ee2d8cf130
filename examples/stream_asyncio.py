"""Converting a live stream with asyncio.

A loopback server plays speech.wav (48 kHz stereo) in uneven packets, the way a
network delivers it: packets end mid-frame, even mid-sample. The client converts each
packet as it arrives to 16 kHz mono f32, on the event loop, with one Converter
for the stream.

    python examples/stream_asyncio.py [IN.wav]
"""

import asyncio
import random
import sys
import wave
from collections.abc import AsyncIterator
from pathlib import Path

import sonoweave


async def serve_pcm(pcm: bytes, writer: asyncio.StreamWriter) -> None:
    rng = random.Random(7)
    pos = 0
    while pos < len(pcm):
        n = rng.randint(1, 3000)  # packet sizes unrelated to the frame size
        writer.write(pcm[pos : pos + n])
        await writer.drain()
        pos += n
    writer.close()
    await writer.wait_closed()


async def packets(reader: asyncio.StreamReader) -> AsyncIterator[bytes]:
    while chunk := await reader.read(4096):
        yield chunk


async def main() -> None:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("speech.wav")
    with wave.open(str(path), "rb") as w:
        rate, channels = w.getframerate(), w.getnchannels()
        pcm = w.readframes(w.getnframes())

    server = await asyncio.start_server(lambda r, w: serve_pcm(pcm, w), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    conv = sonoweave.Converter(rate, channels, 16000, 1, "f32")
    out = bytearray()
    calls = 0
    async for chunk in packets(reader):
        # Called on the loop: a packet (at most 4096 bytes here, 21 ms) converts in a few µs
        # with the GIL held, less than the hop to a worker thread and back costs. to_thread
        # gains only for calls long enough that process() releases the GIL (from about 50 ms
        # of 48 kHz stereo to 16 kHz), such as a whole recording converted at once.
        out += conv.process(chunk)
        calls += 1
    writer.close()
    server.close()
    await server.wait_closed()

    # The stream's cuts do not show in the output: one call gives the same bytes.
    whole = sonoweave.Converter(rate, channels, 16000, 1, "f32").process(pcm)
    assert out == whole, "output depends on how the stream was cut"
    print(f"{len(pcm)} bytes in {calls} packets -> {len(out) // 4} samples at 16 kHz, "
          f"identical to one call; delay {conv.latency_samples} samples")


if __name__ == "__main__":
    asyncio.run(main())
