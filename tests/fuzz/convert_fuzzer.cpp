// libFuzzer harness over the conversion core (Converter::measure / prepare / run).
//
// The last bytes of an input pick the format and the cuts (FuzzedDataProvider reads
// integers from the end), the first bytes are the PCM. Each input is converted
//   - in one call, into a buffer of exactly the planned size;
//   - cut at arbitrary byte offsets, one exact-size heap copy per piece, so that a
//     read or write past either end is an AddressSanitizer report;
//   - in the other encoding, which must agree sample for sample;
//   - once more after reset(), which must repeat the first output;
//   - with every kernel target this CPU supports, which must give the same bytes;
// and the sizes are checked against floor(frames * up / down) computed here in
// 128-bit arithmetic. measure() is also asked about sizes near the top of size_t,
// where it must refuse exactly the outputs that do not fit in a ptrdiff_t.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "convert/convert.hpp"
#include "simd/targets.hpp"
#include "tables/tables.hpp"

namespace {

using namespace sonoweave;
using u128 = unsigned __int128;

constexpr std::uint32_t common_rates[] = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                          44100, 48000, 88200, 96000, 176400, 192000};

// Large reduced factors, up to the cap: tables of 6 to 34 MB, phases of up to 600k taps
// (7:131071, whose rows are exactly `up` slots wide). Fixed pairs, so the registry
// (which never frees) stays within about 200 MB.
constexpr std::pair<std::uint32_t, std::uint32_t> wide_pairs[] = {
    {48000, 44101}, {44101, 48000},  {131072, 44101}, {131071, 131072},
    {131072, 131071}, {7, 131071}, {131071, 7},     {1, 65537},
    {65537, 1},
};

// Random rates up to 200 kHz are made as g * up and g * down with both reduced factors
// at most this, so every table they reach is at most 16 KB and there are finitely many.
constexpr std::uint32_t random_factor_cap = 128;
constexpr std::uint32_t max_rate = 200000;

// Outputs above this are cut down by shortening the input: keeps one input's work small
// for ratios such as 1:65537.
constexpr std::size_t max_out_bytes = std::size_t{1} << 19;

[[noreturn]] void fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
    std::fprintf(stderr, "convert_fuzzer: %s (%llu, %llu)\n", what, a, b);
    std::abort();
}

#define CHECK(cond, ...) \
    do {                 \
        if (!(cond)) fail(#cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

struct Format {
    std::uint32_t in_rate, out_rate;
    std::uint16_t in_channels, out_channels;
    SampleFormat encoding;
};

std::uint16_t pick_channels(FuzzedDataProvider& fdp) {
    if (fdp.ConsumeIntegralInRange<int>(0, 7) != 0)
        return fdp.ConsumeIntegralInRange<std::uint16_t>(1, 8);
    return fdp.ConsumeIntegralInRange<std::uint16_t>(1, 300);
}

Format pick_format(FuzzedDataProvider& fdp) {
    Format f{};
    switch (fdp.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: {  // equal rates, anywhere in the 32-bit range
        f.in_rate = f.out_rate = fdp.ConsumeIntegralInRange<std::uint32_t>(1, 0xFFFFFFFFu);
        break;
    }
    case 1: {
        auto [a, b] = fdp.PickValueInArray(wide_pairs);
        f.in_rate = a;
        f.out_rate = b;
        break;
    }
    case 2: case 3: case 4: case 5: case 6: {
        const std::uint32_t up = fdp.ConsumeIntegralInRange<std::uint32_t>(1, random_factor_cap);
        const std::uint32_t down = fdp.ConsumeIntegralInRange<std::uint32_t>(1, random_factor_cap);
        const std::uint32_t g =
            fdp.ConsumeIntegralInRange<std::uint32_t>(1, max_rate / std::max(up, down));
        f.in_rate = down * g;
        f.out_rate = up * g;
        break;
    }
    default:
        f.in_rate = fdp.PickValueInArray(common_rates);
        f.out_rate = fdp.PickValueInArray(common_rates);
        break;
    }
    f.in_channels = pick_channels(fdp);
    f.out_channels = pick_channels(fdp);
    f.encoding = fdp.ConsumeBool() ? SampleFormat::f32 : SampleFormat::i16;
    return f;
}

// The reduced factors, worked out here as the oracle, independently of the core.
struct Factors {
    std::uint64_t up = 1, down = 1;
};

Factors factors_of(const Format& f) {
    if (f.in_rate == f.out_rate) return {};
    const std::uint32_t g = std::gcd(f.in_rate, f.out_rate);
    return {f.out_rate / g, f.in_rate / g};
}

std::size_t sample_bytes(SampleFormat e) { return e == SampleFormat::i16 ? 2 : 4; }

// Output bytes of a stream of `bytes` input bytes so far.
u128 expected_out(const Format& f, const Factors& r, std::uint64_t bytes) {
    const u128 frames = bytes / (2u * f.in_channels);
    return frames * r.up / r.down * f.out_channels * sample_bytes(f.encoding);
}

// measure(n) against the same sums done in 128 bits, from the converter's current state.
void check_measure_limits(const Converter& c, const Format& f, std::size_t n) {
    Converter::Call p;
    const bool ok = c.measure(n, p);
    const u128 fb = 2u * f.in_channels;
    const u128 frames = (u128{c.held_bytes()} + n) / fb;
    u128 samples = frames;
    if (const Fir* fir = c.fir()) samples = (frames * fir->ratio().up + fir->acc()) / fir->ratio().down;
    const u128 bytes = samples * f.out_channels * sample_bytes(f.encoding);
    const bool fits = bytes <= static_cast<u128>(std::numeric_limits<std::ptrdiff_t>::max());
    CHECK(ok == fits, n, static_cast<unsigned long long>(bytes >> 64));
    if (ok) {
        CHECK(p.frames == frames && p.out_samples == samples && p.out_bytes == bytes, n);
    }
}

// One call with its own exact-size copy of the input; appends the output to `out`.
void run_stream(Converter& c, const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
    Converter::Call p;
    CHECK(c.measure(n, p), n);
    c.prepare(p);
    std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[n]);
    if (n) std::memcpy(in.get(), data, n);
    std::unique_ptr<std::uint8_t[]> result(new std::uint8_t[p.out_bytes]);
    c.run(p, in.get(), result.get());
    out.insert(out.end(), result.get(), result.get() + p.out_bytes);
}

void check_config_status(FuzzedDataProvider& fdp) {
    const auto in_rate = fdp.ConsumeIntegral<std::uint32_t>();
    const auto out_rate = fdp.ConsumeIntegral<std::uint32_t>();
    const auto in_ch = fdp.ConsumeIntegral<std::uint16_t>();
    const auto out_ch = fdp.ConsumeIntegral<std::uint16_t>();
    ConfigStatus want = ConfigStatus::ok;
    if (in_rate == 0 || out_rate == 0) {
        want = ConfigStatus::zero_rate;
    } else if (in_ch == 0 || out_ch == 0) {
        want = ConfigStatus::zero_channels;
    } else if (in_rate != out_rate) {
        const std::uint32_t g = std::gcd(in_rate, out_rate);
        if (in_rate / g > max_factor || out_rate / g > max_factor) want = ConfigStatus::ratio_too_large;
    }
    CHECK(check_config(in_rate, in_ch, out_rate, out_ch) == want, in_rate, out_rate);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider fdp(bytes, size);
    check_config_status(fdp);
    const Format f = pick_format(fdp);
    CHECK(check_config(f.in_rate, f.in_channels, f.out_rate, f.out_channels) == ConfigStatus::ok,
          f.in_rate, f.out_rate);
    const Factors r = factors_of(f);
    const std::size_t repeat = fdp.ConsumeIntegralInRange<std::size_t>(1, 8);
    const std::size_t cuts = fdp.ConsumeIntegralInRange<std::size_t>(0, 15);
    std::vector<std::size_t> at(cuts);
    for (auto& a : at) a = fdp.ConsumeIntegral<std::uint32_t>();
    const std::size_t huge = fdp.ConsumeIntegral<std::size_t>();
    std::vector<const simd::Target*> kernels;
    for (const simd::Target& t : simd::targets())
        if (t.supported()) kernels.push_back(&t);
    const simd::Target* split_kernels = kernels[fdp.ConsumeIntegralInRange<std::size_t>(0, kernels.size() - 1)];

    // The PCM: the remaining bytes, repeated, then shortened until the output is small.
    const std::vector<std::uint8_t> pcm = fdp.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < repeat; ++i) data.insert(data.end(), pcm.begin(), pcm.end());
    std::size_t total = data.size();
    while (total > 0 && expected_out(f, r, total) > max_out_bytes) total /= 2;
    data.resize(total);

    Converter whole(f.in_rate, f.in_channels, f.out_rate, f.out_channels, f.encoding, kernel_set(*kernels.front()));
    CHECK(whole.latency_samples() == 0 || r.up != r.down);
    for (std::size_t n : {huge, std::numeric_limits<std::size_t>::max(),
                          static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())})
        check_measure_limits(whole, f, n);

    std::vector<std::uint8_t> one;
    run_stream(whole, data.data(), total, one);
    CHECK(one.size() == expected_out(f, r, total), one.size(), total);
    CHECK(whole.held_bytes() == total % (2u * f.in_channels), whole.held_bytes(), total);

    // Every target gives the same bytes.
    for (const simd::Target* t : kernels) {
        if (t == kernels.front()) continue;
        Converter c(f.in_rate, f.in_channels, f.out_rate, f.out_channels, f.encoding, kernel_set(*t));
        std::vector<std::uint8_t> out;
        run_stream(c, data.data(), total, out);
        CHECK(out == one, out.size(), one.size());
    }

    // Cut anywhere, also inside frames and into empty pieces, on one of the targets.
    for (auto& a : at) a = total ? a % (total + 1) : 0;
    std::sort(at.begin(), at.end());
    at.push_back(total);
    Converter split(f.in_rate, f.in_channels, f.out_rate, f.out_channels, f.encoding, kernel_set(*split_kernels));
    std::vector<std::uint8_t> pieces;
    std::size_t from = 0;
    for (std::size_t to : at) {
        run_stream(split, data.data() + from, to - from, pieces);
        from = to;
        CHECK(pieces.size() == expected_out(f, r, from), pieces.size(), from);
        CHECK(split.held_bytes() == from % (2u * f.in_channels), split.held_bytes(), from);
        check_measure_limits(split, f, huge);
    }
    CHECK(pieces == one, pieces.size(), one.size());

    // Every output frame is out_channels copies of one sample.
    const std::size_t sb = sample_bytes(f.encoding);
    const std::size_t frame_out = sb * f.out_channels;
    for (std::size_t i = 0; i < one.size(); i += frame_out)
        for (std::size_t c = 1; c < f.out_channels; ++c)
            CHECK(std::memcmp(&one[i], &one[i + c * sb], sb) == 0, i, c);

    // One channel at equal rates to i16 gives the input samples back.
    if (r.up == r.down && f.in_channels == 1 && f.encoding == SampleFormat::i16)
        for (std::size_t k = 0; k < total / 2; ++k)
            CHECK(std::memcmp(&one[k * frame_out], &data[2 * k], 2) == 0, k);

    // The other encoding: i16 is roundf(f32 * 32768) clamped, sample for sample.
    const SampleFormat other_enc = f.encoding == SampleFormat::i16 ? SampleFormat::f32 : SampleFormat::i16;
    Converter other(f.in_rate, f.in_channels, f.out_rate, f.out_channels, other_enc);
    std::vector<std::uint8_t> two;
    run_stream(other, data.data(), total, two);
    const auto& i16 = f.encoding == SampleFormat::i16 ? one : two;
    const auto& f32 = f.encoding == SampleFormat::i16 ? two : one;
    CHECK(f32.size() == 2 * i16.size(), f32.size(), i16.size());
    for (std::size_t k = 0; k < i16.size() / 2; ++k) {
        float s;
        std::memcpy(&s, &f32[4 * k], 4);
        CHECK(std::isfinite(s), k);
        const float v = std::clamp(std::roundf(s * 32768.0f), -32768.0f, 32767.0f);
        const auto want = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        const auto got = static_cast<std::uint16_t>(i16[2 * k] | (i16[2 * k + 1] << 8));
        CHECK(got == want, got, want);
    }

    // reset() starts the stream afresh: the same input gives the same output.
    split.reset();
    CHECK(split.held_bytes() == 0);
    std::vector<std::uint8_t> again;
    run_stream(split, data.data(), total, again);
    CHECK(again == one, again.size(), one.size());
    return 0;
}
