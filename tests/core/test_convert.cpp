// The per-buffer pipeline: planning and its size checks, partial frames carried across
// calls, downmix and the two encodings, reset, and the reported latency.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "convert/convert.hpp"

namespace sonoweave {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs one call in the order the Converter expects: measure sizes the call, prepare sets it up,
// then run writes call.out_bytes bytes. The spare byte is popped off, so the result holds only
// what the call produced.
Bytes convert(Converter& conv, const std::uint8_t* in, std::size_t n) {
    Converter::Call call;
    EXPECT_TRUE(conv.measure(n, call));
    conv.prepare(call);
    Bytes out(call.out_bytes + 1);  // never a null destination, as in the binding
    conv.run(call, in, out.data());
    out.pop_back();
    return out;
}
Bytes convert(Converter& conv, const Bytes& in) { return convert(conv, in.data(), in.size()); }

// Packs the samples little-endian, low byte first. For example, -2 becomes 0xFFFE and is stored as
// FE FF.
Bytes pcm(const std::vector<std::int16_t>& samples) {
    Bytes b(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        b[2 * i] = static_cast<std::uint8_t>(u);
        b[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return b;
}

// Produces raw bytes, not samples. Any length is allowed, including one that ends part-way through
// a frame, which is how the tests leave bytes held.
Bytes random_pcm(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(bytes);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// Decodes little-endian floats, dropping any trailing bytes short of four. Byte 3 is widened
// before its 24-bit shift so that a high bit never lands in int's sign bit.
std::vector<float> f32_samples(const Bytes& b) {
    std::vector<float> v(b.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint32_t u = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 |
                                static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
        v[i] = std::bit_cast<float>(u);
    }
    return v;
}

// The two bytes are joined as unsigned and then cast to int16_t, so 0xFFFE reads back as -2.
std::vector<std::int16_t> i16_samples(const Bytes& b) {
    std::vector<std::int16_t> v(b.size() / 2);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8));
    return v;
}

struct Format {
    std::uint32_t in_rate;
    std::uint16_t in_channels;
    std::uint32_t out_rate;
    std::uint16_t out_channels;
    SampleFormat format;
};
std::ostream& operator<<(std::ostream& os, const Format& f) {
    return os << f.in_rate << "/" << f.in_channels << " -> " << f.out_rate << "/" << f.out_channels
              << (f.format == SampleFormat::i16 ? " i16" : " f32");
}
Converter make(const Format& f) {
    return Converter(f.in_rate, f.in_channels, f.out_rate, f.out_channels, f.format);
}

// Between them these cover raising, lowering and equal rates, downmix to fewer channels and
// spreading to more, and both output encodings.
const Format formats[] = {
    {44100, 2, 48000, 2, SampleFormat::f32}, {48000, 3, 16000, 1, SampleFormat::i16},
    {16000, 1, 48000, 2, SampleFormat::i16}, {48000, 2, 48000, 1, SampleFormat::f32},
    {48000, 1, 44100, 1, SampleFormat::i16}, {48000, 1, 16000, 1, SampleFormat::f32},
};

TEST(Converter, EveryByteSplitGivesTheOneCallOutput) {
    for (const Format& f : formats) {
        SCOPED_TRACE(testing::Message() << f);
        // The input is 150 whole frames of 2 * channels bytes plus one byte short of another
        // frame. For 3 channels that is 900 + 5 = 905 bytes, so the single call ends with 5 bytes
        // held.
        const Bytes in = random_pcm(2 * f.in_channels * 150 + 2 * f.in_channels - 1, 1);
        Converter whole = make(f);
        const Bytes expected = convert(whole, in);
        EXPECT_EQ(whole.held_bytes(), 2u * f.in_channels - 1);
        // The cut runs from 0 to in.size() inclusive, so either call may be empty.
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            Converter conv = make(f);
            Bytes got = convert(conv, in.data(), cut);
            // The first call keeps only the partial frame at its end, which is cut modulo the
            // frame size.
            EXPECT_EQ(conv.held_bytes(), cut % (2u * f.in_channels));
            const Bytes rest = convert(conv, in.data() + cut, in.size() - cut);
            got.insert(got.end(), rest.begin(), rest.end());
            ASSERT_EQ(got, expected) << "cut at byte " << cut;
        }
    }
}

TEST(Converter, RandomSplitsIncludingTinyCalls) {
    std::mt19937 rng(2);
    for (const Format& f : formats) {
        SCOPED_TRACE(testing::Message() << f);
        const Bytes in = random_pcm(2 * f.in_channels * 2000 + 1, 3);
        Converter whole = make(f);
        const Bytes expected = convert(whole, in);
        for (int trial = 0; trial < 10; ++trial) {
            Converter conv = make(f);
            // The first five trials use calls of at most one frame plus one byte, so many calls
            // are empty or shorter than a frame. The later trials allow up to 700 bytes.
            std::uniform_int_distribution<std::size_t> size(0, trial < 5 ? 2 * f.in_channels + 1 : 700);
            Bytes got;
            for (std::size_t at = 0; at < in.size();) {
                // The size is clamped to what remains, so the loop ends exactly at the end of the
                // input.
                const std::size_t n = std::min(size(rng), in.size() - at);
                const Bytes part = convert(conv, in.data() + at, n);
                got.insert(got.end(), part.begin(), part.end());
                at += n;
            }
            ASSERT_EQ(got, expected) << "trial " << trial;
        }
    }
}

// Mono f32 is written by the filter straight into the destination when that is aligned
// for floats; a misaligned one takes the copy. Both give the same bytes, and neither
// writes a byte past out_bytes.
TEST(Converter, MonoF32DestinationAtAnyAlignment) {
    const Format mono[] = {{44100, 2, 48000, 1, SampleFormat::f32}, {48000, 1, 16000, 1, SampleFormat::f32},
                           {16000, 1, 48000, 1, SampleFormat::f32}};
    for (const Format& f : mono) {
        SCOPED_TRACE(testing::Message() << f);
        const Bytes in = random_pcm(2 * f.in_channels * 9000, 4);
        Converter whole = make(f);
        const Bytes expected = convert(whole, in);
        // Offsets 0 to 3 place the destination at every residue mod 4 from the buffer's start,
        // which operator new aligns for floats, so both the direct write and the copy are
        // exercised.
        for (std::size_t offset = 0; offset < 4; ++offset) {
            Converter conv = make(f);
            Converter::Call call;
            ASSERT_TRUE(conv.measure(in.size(), call));
            conv.prepare(call);
            // The 8 guard bytes are filled with 0xA5, and the checks below confirm that nothing
            // before offset or after offset + out_bytes was touched.
            Bytes out(call.out_bytes + 8, 0xA5);
            conv.run(call, in.data(), out.data() + offset);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + offset)) << offset;
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + offset, [](auto b) { return b == 0xA5; }));
            EXPECT_TRUE(std::all_of(out.begin() + offset + call.out_bytes, out.end(),
                                    [](auto b) { return b == 0xA5; }));
        }
    }
}

TEST(Converter, ShortBufferIsKeptAndResetDiscardsIt) {
    Converter conv(44100, 2, 48000, 1, SampleFormat::i16);
    // Three bytes are fewer than one 4-byte stereo i16 frame, so the call outputs nothing and
    // holds all three.
    const Bytes three = {1, 2, 3};
    EXPECT_TRUE(convert(conv, three).empty());
    EXPECT_EQ(conv.held_bytes(), 3u);
    conv.reset();
    EXPECT_EQ(conv.held_bytes(), 0u);

    // After reset the converter is a fresh one: the held bytes are gone.
    const Bytes in = random_pcm(4 * 300, 4);
    Converter fresh(44100, 2, 48000, 1, SampleFormat::i16);
    // Had reset kept the three bytes, they would have prefixed the new input and shifted every
    // frame, so the two outputs would differ.
    EXPECT_EQ(convert(conv, in), convert(fresh, in));
}

TEST(Converter, ResetEqualsFresh) {
    for (const Format& f : formats) {
        SCOPED_TRACE(testing::Message() << f);
        Converter used = make(f);
        // Every frame size here is 2, 4 or 6 bytes, and 1001 is odd, so each format is left
        // holding a partial frame as well as filter history before the reset.
        convert(used, random_pcm(1001, 5));
        used.reset();
        Converter fresh = make(f);
        const Bytes in = random_pcm(2 * f.in_channels * 400, 6);
        EXPECT_EQ(convert(used, in), convert(fresh, in));
    }
}

TEST(Converter, MeasureIsPureAndCountsTheHeldFrame) {
    // Each input frame is 4 bytes (2 channels of i16) and each output frame is 12 bytes (3
    // channels of f32), with three outputs per input.
    Converter conv(16000, 2, 48000, 3, SampleFormat::f32);
    // Five bytes are one whole 4-byte frame plus one byte.
    convert(conv, Bytes(5));  // one frame used, one byte held
    ASSERT_EQ(conv.held_bytes(), 1u);
    Converter::Call call;
    ASSERT_TRUE(conv.measure(11, call));  // 1 + 11 bytes: three whole frames
    EXPECT_EQ(call.nbytes, 11u);
    EXPECT_EQ(call.frames, 3u);
    // Three frames at 3:1 with a zero accumulator give 9 output frames, and 9 * 3 channels * 4
    // bytes = 324 bytes.
    EXPECT_EQ(call.out_samples, 9u);
    EXPECT_EQ(call.out_bytes, 9u * 3 * 4);
    // measure changed neither the held bytes nor the filter's accumulator, so calling it has no
    // effect on the stream.
    EXPECT_EQ(conv.held_bytes(), 1u);
    EXPECT_EQ(conv.fir()->acc(), 0u);
    // The stream goes on as a twin's that was never measured.
    Converter twin(16000, 2, 48000, 3, SampleFormat::f32);
    convert(twin, Bytes(5));
    // 50 frames plus 3 bytes: with the byte already held, that is exactly 51 frames.
    const Bytes more = random_pcm(4 * 50 + 3, 8);
    EXPECT_EQ(convert(conv, more), convert(twin, more));

    // A held byte plus the largest possible input: the frame count must not wrap.
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    Converter down(48000, 1, 16000, 1, SampleFormat::i16);
    convert(down, Bytes(1));
    // size_t max is odd, so the held byte plus max gives (max + 1) / 2 = max / 2 + 1 frames. This
    // count is computed without forming the wrapping sum; at 1:3 those frames yield a third as
    // many outputs.
    ASSERT_TRUE(down.measure(max, call));
    EXPECT_EQ(call.frames, max / 2 + 1);
    EXPECT_EQ(call.out_samples, (max / 2 + 1) / 3);
}

TEST(Converter, MeasureRefusesOversizedOutput) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t limit = std::numeric_limits<std::ptrdiff_t>::max();
    struct Case {
        Format f;
        std::size_t nbytes;
        bool ok;
    };
    // At 2^63 - 1 bytes the last odd byte is dropped, so the output is limit - 1. At limit + 3 the
    // output is limit + 3 bytes, which is over. At 65535 channels an output frame is 262140 bytes,
    // and 2^19 frames still fit. The 1:3 case gives about two thirds of 2^63 bytes, which is under
    // the limit.
    const Case cases[] = {
        // Equal rates, mono i16: the output is the input rounded down to whole frames.
        {{48000, 1, 48000, 1, SampleFormat::i16}, limit, true},
        {{48000, 1, 48000, 1, SampleFormat::i16}, limit + 3, false},
        {{48000, 1, 48000, 1, SampleFormat::i16}, max, false},
        // Frames times the output frame size overflows.
        {{48000, 1, 48000, 65535, SampleFormat::f32}, max, false},
        {{48000, 1, 48000, 65535, SampleFormat::f32}, 1u << 20, true},
        // The resampled count itself overflows.
        {{16000, 1, 48000, 1, SampleFormat::i16}, max, false},
        {{44100, 1, 48000, 1, SampleFormat::i16}, max, false},
        // Lowering the rate keeps a huge input within range.
        {{48000, 1, 16000, 1, SampleFormat::i16}, max, true},
    };
    for (const Case& c : cases) {
        Converter conv = make(c.f);
        Converter::Call call;
        EXPECT_EQ(conv.measure(c.nbytes, call), c.ok) << c.f << ", " << c.nbytes << " bytes";
        if (c.ok) {
            // Any accepted call promises an output no larger than ptrdiff_t's maximum.
            EXPECT_LE(call.out_bytes, limit);
        }
    }
}

TEST(Converter, EqualRateMonoI16IsTheIdentity) {
    Converter conv(22050, 1, 22050, 1, SampleFormat::i16);
    // Equal rates with mono i16 build no filter at all, and the bytes pass through unchanged.
    EXPECT_EQ(conv.fir(), nullptr);
    const Bytes in = random_pcm(4096, 7);
    EXPECT_EQ(convert(conv, in), in);
    // The extreme samples and their neighbours around zero must also survive unchanged.
    const Bytes edges = pcm({-32768, -1, 0, 1, 32767});
    EXPECT_EQ(convert(conv, edges), edges);
}

TEST(Converter, DownmixIsTheMeanAndEveryOutputChannelCarriesIt) {
    Converter conv(8000, 3, 8000, 2, SampleFormat::f32);
    // The first frame's mean is (1000 + 3000 - 1000) / 3 = 1000, scaled by 1/32768. The second
    // frame's mean is -32768, which is exactly -1.0.
    const auto out = f32_samples(convert(conv, pcm({1000, 3000, -1000, -32768, -32768, -32768})));
    const float a = 1000.0f / 32768.0f, b = -1.0f;
    EXPECT_EQ(out, (std::vector<float>{a, a, b, b}));

    Converter to_i16(8000, 2, 8000, 3, SampleFormat::i16);
    // The means are 32767, then -0.5, then 3.5. The halves round away from zero, giving -1 and 4.
    EXPECT_EQ(i16_samples(convert(to_i16, pcm({32767, 32767, -32768, 32767, 3, 4}))),
              (std::vector<std::int16_t>{32767, 32767, 32767, -1, -1, -1, 4, 4, 4}));
}

TEST(Converter, I16IsTheRoundedClampedF32) {
    // Full-scale steps overshoot after filtering: the i16 path must clamp.
    std::vector<std::int16_t> steps;
    // Runs of 17 samples alternate between the two full-scale extremes.
    for (int i = 0; i < 400; ++i) steps.push_back((i / 17) % 2 ? 32767 : -32768);
    const Bytes in = pcm(steps);
    for (auto [in_rate, out_rate] : {std::pair{16000u, 48000u}, {48000u, 44100u}}) {
        Converter as_f32(in_rate, 1, out_rate, 1, SampleFormat::f32);
        Converter as_i16(in_rate, 1, out_rate, 1, SampleFormat::i16);
        const auto f = f32_samples(convert(as_f32, in));
        const auto i = i16_samples(convert(as_i16, in));
        ASSERT_EQ(f.size(), i.size());
        bool clamped = false;
        for (std::size_t k = 0; k < f.size(); ++k) {
            // The expected i16 value is the f32 sample scaled by 32768, rounded, then clamped. The
            // flag confirms that at least one sample actually needed the clamp.
            const float scaled = std::roundf(f[k] * 32768.0f);
            clamped |= scaled > 32767.0f || scaled < -32768.0f;
            ASSERT_EQ(i[k], static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)))
                << in_rate << " -> " << out_rate << " sample " << k;
        }
        EXPECT_TRUE(clamped) << in_rate << " -> " << out_rate;
    }
}

TEST(Converter, LatencyIsWhereAClickPeaks) {
    struct Case {
        std::uint32_t in_rate, out_rate;
        std::uint64_t latency;
    };
    for (Case c : {Case{16000, 48000, 48}, Case{48000, 16000, 15}, Case{44100, 48000, 16},
                   Case{48000, 44100, 15}, Case{8000, 8000, 0}}) {
        SCOPED_TRACE(testing::Message() << c.in_rate << " -> " << c.out_rate);
        Converter conv(c.in_rate, 1, c.out_rate, 1, SampleFormat::f32);
        EXPECT_EQ(conv.latency_samples(), c.latency);
        // A half-scale impulse at sample 0. max_element returns the first largest output, and that
        // index must lie within one of the reported latency.
        std::vector<std::int16_t> click(600, 0);
        click[0] = 16384;
        const auto out = f32_samples(convert(conv, pcm(click)));
        const auto peak = static_cast<std::uint64_t>(std::max_element(out.begin(), out.end()) - out.begin());
        EXPECT_LE(peak, c.latency + 1);
        EXPECT_GE(peak + 1, c.latency);
        EXPECT_EQ(conv.latency_samples(), c.latency);  // unchanged by processing
    }
}

// A call's memory does not grow with its size: the resampled scratch is fixed at
// construction, ceil(up / down) + 1 samples or 4096, and big calls give the bytes of
// many small ones. At the cap one input yields 131072 outputs.
TEST(Convert, ScratchIsFixedWhateverTheCallSize) {
    struct Case {
        std::uint32_t in, out;
        std::size_t scratch;
    };
    for (Case c : {Case{8000, 48000, 4096}, Case{48000, 16000, 4096}, Case{1, 131072, 131073},
                   Case{44100, 48000, 4096}}) {
        Converter whole(c.in, 2, c.out, 1, SampleFormat::f32), cut(c.in, 2, c.out, 1, SampleFormat::f32);
        EXPECT_EQ(whole.scratch_floats(), c.scratch);
        // Calls are capped near 20 million output samples. For 1 -> 131072 that allows 20000000 /
        // 131073 = 152 frames, while 8000 -> 48000 gets 2857142, capped at 400000.
        const std::size_t frames = std::min<std::size_t>(400000, 20000000 / (c.out / c.in + 1));
        // Each frame is 4 bytes (stereo i16). The extra 3 bytes leave a partial frame held at the
        // end.
        const Bytes in = random_pcm(4 * frames + 3, c.out);
        const Bytes big = convert(whole, in);
        Bytes pieces;
        // 997 is odd, so nearly every piece ends part-way through a frame.
        for (std::size_t at = 0; at < in.size(); at += 997) {
            const Bytes part = convert(cut, in.data() + at, std::min<std::size_t>(997, in.size() - at));
            pieces.insert(pieces.end(), part.begin(), part.end());
        }
        EXPECT_EQ(big, pieces) << c.in << " -> " << c.out;
        // A call of hundreds of thousands of frames still leaves the scratch size as it was at
        // construction.
        EXPECT_EQ(whole.scratch_floats(), c.scratch);
    }
}

}  // namespace
}  // namespace sonoweave
