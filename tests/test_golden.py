"""Golden SHA-256 digests of converted streams, the same on every platform and on
whichever kernel target SONOWEAVE_KERNEL picks. tests/core/test_golden.cpp holds the
same digests (and those of the designed tables) and explains the cases."""

import hashlib

import numpy as np
import pytest

from sonoweave import Converter

FRAMES = 2053
# Mono, the common downmix, duplication by two and by three, a mean over six.
CHANNELS = [(1, 1), (2, 1), (2, 2), (3, 3), (6, 1)]

# (in_rate, out_rate, i16 digest, f32 digest): one digest over every CHANNELS case in order.
STREAMS = [
    (48000, 48000,
     "a532563975d1846f264b72d2ab8ea27a51ceb7a57c2f2b02e1d705df9b53d140",
     "ec6fe2ab118698a82731cf1ce3ab31495bad0585a985df8d3fee5ffe4fb501d5"),
    (24000, 48000,
     "cfba9569879b9b3bfc3bdd2157cfda49bfe140070eaf23acc9cd6e0e94a03745",
     "670fb930fe8946764103221e0573e787fd7e79d3fbc755d1fe4957343ab7a79e"),
    (16000, 48000,
     "c01c3aa8099747a513f5d6873d1db4b094970da3e897cd726218d2a43ce7a33f",
     "7aaf4bd7a1bfd27956520c8ae14d7de26f372115792deb09d15998f490001c78"),
    (8000, 48000,
     "591d15c9676c4f3fea84c3e3ef40fee821d1fae7cf1bba66d4f4af21e471f079",
     "355bc4bd07bbfabd33c2faaba4dd001f9a6801de14c4ccbcbcd449d20570b3e6"),
    (1000, 17000,
     "38c6c549e2639f45582a2bce5aab329e9cb8fc547bf2cc8c44794a10098f443a",
     "7174ea0ea5e7a68002b71ffa73973de835d06589bcce82176f32b12091819e22"),
    (1000, 160000,
     "712fef87ff5b8f08ef4b7f844cd1bd5b4d67ec7f3029d7963a52711abe31829d",
     "71abc0ade59df9c5a1adc99196084d8f0ecfc28bde03904e0c847726a25172e1"),
    (48000, 24000,
     "3080c7d10d3bd0ccc52978e248807ae43fd59531a6e1e871a9dcf8f36029c101",
     "104a3df81ee78c16bcb7043cc082c40df1715fb96a72f7b4c3b357c4cf6bb030"),
    (48000, 16000,
     "fd4859a2cc1e4d40eedd512b827a891a63921cd1f5ee21afee029c08b2f86d47",
     "cb375c12e01a71ec58525ca4456352ac6167097774466e3f00f02d35d82cf2a9"),
    (48000, 8000,
     "d322569ceee19d809d4b7c1b53a73045d6b9b42d2ba63a3d8b94fe2fae47b47a",
     "c3c304ea54d6a25ce5b344cdf1f23506b49715295e0ab6efcb10d08802e20156"),
    (64000, 1000,
     "b4ae4edcc7568cb651e0dbf2c199b554709e20be05d9e216d512ffc9cc274ee3",
     "d4527baba22943b2b9c2f1648b105244c5f3ccc0cbdf47d7123a19c1e3611cf4"),
    (44100, 48000,
     "fcd230131d8c2696c6fc5f6b7cfe6a828a4d1c490a6d5de1c3a9bd8b8f28de2a",
     "1f948f61c657d78a549297bacc1005ab4a30694ab1b0f8cb99294d47fce7f7d0"),
    (48000, 44100,
     "fcfc1e68042358287f5c847158dd3771fa9d2f0b076c9bc3fd806608576994df",
     "826664802121d697848766fc5df2b4dc2e73678a75f5cb59eeeefc8252bece98"),
    (48000, 32000,
     "ecb3679dabb8b7c0b6a52a8962ce61360a887e6fd379f54c37f6a195bdb1db77",
     "09d921c1ea9cdd2e370fe9f1ba89e74ebd83f679a404e0aadc24b5b5c9cae51a"),
    (32000, 48000,
     "7fde1917a6047859299211a14071ee32e2efade678e12db6a513306e2780c575",
     "06fde3bdf16fd3d85f659df893b64951d0d83bb22cce80357759f9bd81441f2e"),
    (44100, 16000,
     "0d86e6932831ab56900d04942434492ecd5ba3af671f2400b979d536907ccfef",
     "529b3121567c05d83646f63ebdea995c3e22235cf5c32e02c25c17076e850e47"),
    (16000, 44100,
     "c79eee872abc156ad8c8d4d38ae99e759b66fb77ade2885a9c5151a2c7f376e8",
     "aecba8ec00553e77cc5fbacd03d30f31491baa4e3b2838b4ec0b156ebf1c03a8"),
    (44100, 8000,
     "6d22ed4b7fce9ed9b7b0132febf6661d06feea53781fc485af9f9a1706f6aa9e",
     "59f929619ed5b9a1d74f2275a9d08802aec5c1340adf7863f81ae6b405efe145"),
    (48000, 44101,
     "b6b8b724d46019b64a0c61d4940240c9623fc8708db4dc66d081a6f355de3551",
     "6816fba6f88c736e44659bae229a7d65a9fe3816c3b3d59be21e7c9e36b1f00d"),
]


def golden_input(frames, channels):
    """Full-scale square wave (period 14 frames) to frame 400, LCG noise to 1700, then
    values in [-4, 3], whose means fall on exact halves of an LSB."""
    x = np.empty(frames * channels, dtype=np.uint32)
    state = 0x2545F491
    for i in range(x.size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        x[i] = state
    x = x.reshape(frames, channels)
    n = np.arange(frames)[:, None]
    square = np.where((n // 7) % 2 == 0, 32767, -32768)
    noise = (x >> 16).astype(np.uint16).view(np.int16).astype(np.int32)
    small = (x >> 29).astype(np.int32) - 4
    v = np.where(n < 400, square, np.where(n < 1700, noise, small))
    return v.astype("<i2").tobytes()


INPUTS = {c: golden_input(FRAMES, c) for c in {i for i, _ in CHANNELS}}


@pytest.mark.parametrize("in_rate, out_rate, i16, f32", STREAMS)
def test_stream_digest(in_rate, out_rate, i16, f32):
    for dtype, want in (("i16", i16), ("f32", f32)):
        h = hashlib.sha256()
        for cin, cout in CHANNELS:
            h.update(Converter(in_rate, cin, out_rate, cout, dtype).process(INPUTS[cin]))
        assert h.hexdigest() == want, dtype
