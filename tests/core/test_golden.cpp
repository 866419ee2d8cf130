// Golden SHA-256 digests of designed tables and of converted streams, the same on
// every platform and kernel target: they were taken before the design and the
// encoder stopped calling the C library, so they also prove those changes kept the bits.
// tests/test_golden.py checks the same stream digests through the module.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "kernel_sets.hpp"
#include "sha256.hpp"
#include "tables/tables.hpp"

namespace sonoweave {
namespace {

using test::Sha256;

std::string sha256_hex(const std::string& text) {
    Sha256 h;
    h.update(text.data(), text.size());
    return h.hex();
}

TEST(Golden, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes fed in uneven pieces crosses every block boundary case.
    Sha256 h;
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    for (; left >= piece.size(); left -= piece.size()) h.update(piece.data(), piece.size());
    h.update(piece.data(), left);
    EXPECT_EQ(h.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Phase-major: for each phase in order, its phase_length(p) floats, little-endian.
std::string table_digest(const CoefficientTable& t) {
    Sha256 h;
    for (std::size_t p = 0; p < t.up; ++p) {
        const float* c = t.phase(p);
        for (std::size_t k = 0; k < t.phase_length(p); ++k) {
            const auto u = std::bit_cast<std::uint32_t>(c[k]);
            const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                       static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
            h.update(b, 4);
        }
    }
    return h.hex();
}

struct TableCase {
    std::uint32_t up, down;
    const char* sha256;
};

const TableCase table_cases[] = {
    {2, 1, "cbeb5456b36418d9eec2363f9fb78ce816b3682df5f1b732242ddc123c4da26b"},
    {1, 2, "c7fd383bc579f51afb9a01742bc63c9980adc001b7f92b8ba52b52ee398cfcdf"},
    {3, 1, "ca469d0526a5d04944c49031e0ce19b844e925db09862c2cbdb2a95b063d032f"},
    {1, 3, "cd1023d89699eb46134a8d68d96e3daeb6baacde7aa285b82a014fb70863f879"},
    {6, 1, "9a6eedfac4b3f815f561488710b70caee4928760750e5b17050e95f596d3e7e5"},
    {1, 6, "776c841517fd67279a258a984068b3d20c19b3a2d0f1fd7242510506d8dc480c"},
    {17, 1, "e2c2f76d6977dbc8934576ba6aa74b17443d8b957251080c7bdc8ead915b31da"},
    {160, 1, "8e647f895c21c5b17d661a08ff4c344fcf670f42e47e066d77a6e490abb3b52e"},
    {1, 64, "13c5c71cff37c76c9d10f38299c00ea33767d7e77eceea9c0c94a661b1286342"},
    {3, 2, "ca469d0526a5d04944c49031e0ce19b844e925db09862c2cbdb2a95b063d032f"},
    {2, 3, "c42cc10eb77545a56571825c551e7329011d0c6bbf520fd19cb1c52ffbb04e2f"},
    {160, 147, "8e647f895c21c5b17d661a08ff4c344fcf670f42e47e066d77a6e490abb3b52e"},
    {147, 160, "34f6c8f3fe708b7c00505fe88e6915a3548c0d116c3ac33c29da2b18949543d8"},
    {160, 441, "67978e0abf280c221ce9c8105cab439ffe876a3ac22194ed8fc641e95ba16a90"},
    {441, 160, "dae7113fd8b5413726a8ae9a2a94f545a68392ee5712112c1bf04e2ab8e12cdf"},
    {44101, 48000, "bdf1829d76af586656ae5eba3a22f231748ed4f18f09b3cf4ff21646a5ffd95b"},
    {48000, 44101, "52c7e2804e93e5694bf1235fdfb002d8ff9452ee687337253086251283843d70"},
};

TEST(Golden, Tables) {
    for (const TableCase& c : table_cases)
        EXPECT_EQ(table_digest(*build_table({c.up, c.down})), c.sha256) << c.up << ":" << c.down;
}

// The stream every case converts: `frames` frames of `channels` interleaved int16,
// little-endian. Frames 0..399 are a full-scale square wave (period 14 frames, all
// channels alike), so the filter's overshoot is clamped; then LCG noise over the whole
// range; from frame 1700, values in [-4, 3], whose means over 2 or 6 channels fall on
// exact halves of an LSB. tests/test_golden.py builds the same bytes.
std::vector<std::uint8_t> golden_input(std::size_t frames, std::size_t channels) {
    std::vector<std::uint8_t> b(2 * frames * channels);
    std::uint32_t x = 0x2545f491u;
    for (std::size_t n = 0, i = 0; n < frames; ++n)
        for (std::size_t c = 0; c < channels; ++c, i += 2) {
            x = x * 1664525u + 1013904223u;
            std::int32_t v;
            if (n < 400)
                v = (n / 7) % 2 == 0 ? 32767 : -32768;
            else if (n < 1700)
                v = static_cast<std::int16_t>(static_cast<std::uint16_t>(x >> 16));
            else
                v = static_cast<std::int32_t>(x >> 29) - 4;
            b[i] = static_cast<std::uint8_t>(v);
            b[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 8);
        }
    return b;
}

constexpr std::size_t golden_frames = 2053;  // odd: no vector width divides the lengths

struct Channels {
    std::uint16_t in, out;
};
// Mono, the common downmix, duplication by two (a vector store) and by three (the
// scalar store), and a mean over six.
constexpr Channels channel_cases[] = {{1, 1}, {2, 1}, {2, 2}, {3, 3}, {6, 1}};

struct StreamCase {
    std::uint32_t in_rate, out_rate;
    const char* i16;
    const char* f32;
};

// Identity; interpolation by 2, 3, 6 (lanes = inputs), 17 and 160; decimation by 2,
// 3, 6 and 64; general ratios of small and large spread both ways, and 44101:48000.
const StreamCase stream_cases[] = {
    {48000, 48000,
     "a532563975d1846f264b72d2ab8ea27a51ceb7a57c2f2b02e1d705df9b53d140",
     "ec6fe2ab118698a82731cf1ce3ab31495bad0585a985df8d3fee5ffe4fb501d5"},
    {24000, 48000,
     "cfba9569879b9b3bfc3bdd2157cfda49bfe140070eaf23acc9cd6e0e94a03745",
     "670fb930fe8946764103221e0573e787fd7e79d3fbc755d1fe4957343ab7a79e"},
    {16000, 48000,
     "c01c3aa8099747a513f5d6873d1db4b094970da3e897cd726218d2a43ce7a33f",
     "7aaf4bd7a1bfd27956520c8ae14d7de26f372115792deb09d15998f490001c78"},
    {8000, 48000,
     "591d15c9676c4f3fea84c3e3ef40fee821d1fae7cf1bba66d4f4af21e471f079",
     "355bc4bd07bbfabd33c2faaba4dd001f9a6801de14c4ccbcbcd449d20570b3e6"},
    {1000, 17000,
     "38c6c549e2639f45582a2bce5aab329e9cb8fc547bf2cc8c44794a10098f443a",
     "7174ea0ea5e7a68002b71ffa73973de835d06589bcce82176f32b12091819e22"},
    {1000, 160000,
     "712fef87ff5b8f08ef4b7f844cd1bd5b4d67ec7f3029d7963a52711abe31829d",
     "71abc0ade59df9c5a1adc99196084d8f0ecfc28bde03904e0c847726a25172e1"},
    {48000, 24000,
     "3080c7d10d3bd0ccc52978e248807ae43fd59531a6e1e871a9dcf8f36029c101",
     "104a3df81ee78c16bcb7043cc082c40df1715fb96a72f7b4c3b357c4cf6bb030"},
    {48000, 16000,
     "fd4859a2cc1e4d40eedd512b827a891a63921cd1f5ee21afee029c08b2f86d47",
     "cb375c12e01a71ec58525ca4456352ac6167097774466e3f00f02d35d82cf2a9"},
    {48000, 8000,
     "d322569ceee19d809d4b7c1b53a73045d6b9b42d2ba63a3d8b94fe2fae47b47a",
     "c3c304ea54d6a25ce5b344cdf1f23506b49715295e0ab6efcb10d08802e20156"},
    {64000, 1000,
     "b4ae4edcc7568cb651e0dbf2c199b554709e20be05d9e216d512ffc9cc274ee3",
     "d4527baba22943b2b9c2f1648b105244c5f3ccc0cbdf47d7123a19c1e3611cf4"},
    {44100, 48000,
     "fcd230131d8c2696c6fc5f6b7cfe6a828a4d1c490a6d5de1c3a9bd8b8f28de2a",
     "1f948f61c657d78a549297bacc1005ab4a30694ab1b0f8cb99294d47fce7f7d0"},
    {48000, 44100,
     "fcfc1e68042358287f5c847158dd3771fa9d2f0b076c9bc3fd806608576994df",
     "826664802121d697848766fc5df2b4dc2e73678a75f5cb59eeeefc8252bece98"},
    {48000, 32000,
     "ecb3679dabb8b7c0b6a52a8962ce61360a887e6fd379f54c37f6a195bdb1db77",
     "09d921c1ea9cdd2e370fe9f1ba89e74ebd83f679a404e0aadc24b5b5c9cae51a"},
    {32000, 48000,
     "7fde1917a6047859299211a14071ee32e2efade678e12db6a513306e2780c575",
     "06fde3bdf16fd3d85f659df893b64951d0d83bb22cce80357759f9bd81441f2e"},
    {44100, 16000,
     "0d86e6932831ab56900d04942434492ecd5ba3af671f2400b979d536907ccfef",
     "529b3121567c05d83646f63ebdea995c3e22235cf5c32e02c25c17076e850e47"},
    {16000, 44100,
     "c79eee872abc156ad8c8d4d38ae99e759b66fb77ade2885a9c5151a2c7f376e8",
     "aecba8ec00553e77cc5fbacd03d30f31491baa4e3b2838b4ec0b156ebf1c03a8"},
    {44100, 8000,
     "6d22ed4b7fce9ed9b7b0132febf6661d06feea53781fc485af9f9a1706f6aa9e",
     "59f929619ed5b9a1d74f2275a9d08802aec5c1340adf7863f81ae6b405efe145"},
    {48000, 44101,
     "b6b8b724d46019b64a0c61d4940240c9623fc8708db4dc66d081a6f355de3551",
     "6816fba6f88c736e44659bae229a7d65a9fe3816c3b3d59be21e7c9e36b1f00d"},
};

// One digest over every channel case in order, each converted in one call.
std::string stream_digest(const StreamCase& s, SampleFormat format, const test::NamedSet& kernels) {
    Sha256 h;
    for (const Channels& ch : channel_cases) {
        const std::vector<std::uint8_t> in = golden_input(golden_frames, ch.in);
        Converter conv(s.in_rate, ch.in, s.out_rate, ch.out, format, *kernels.set);
        Converter::Call call;
        EXPECT_TRUE(conv.measure(in.size(), call));
        conv.prepare(call);
        std::vector<std::uint8_t> out(call.out_bytes);
        conv.run(call, in.data(), out.data());
        h.update(out.data(), out.size());
    }
    return h.hex();
}

// Every target this CPU supports and the emulated ones, each handed to its converters.
TEST(GoldenStreams, EveryTarget) {
    for (const test::NamedSet& t : test::kernel_sets()) {
        for (const StreamCase& s : stream_cases) {
            EXPECT_EQ(stream_digest(s, SampleFormat::i16, t), s.i16)
                << t.name << " i16 " << s.in_rate << " -> " << s.out_rate;
            EXPECT_EQ(stream_digest(s, SampleFormat::f32, t), s.f32)
                << t.name << " f32 " << s.in_rate << " -> " << s.out_rate;
        }
    }
}

}  // namespace
}  // namespace sonoweave
