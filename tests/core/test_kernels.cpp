// Every kernel target this CPU supports against the plain scalar path, bit for bit:
// the FIR over a table of ratios (each of its paths: decimation, interpolation, and
// the general ratio with each way of fetching inputs), downmix and both encodings,
// through whole converters fed in random splits. The scalar path itself is checked
// against a short model of the definitions, and a converter runs the target it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/convert.hpp"
#include "fir/fir.hpp"
#include "kernel_sets.hpp"
#include "simd/targets.hpp"
#include "tables/tables.hpp"

namespace sonoweave {
namespace {

struct Rates {
    std::uint32_t in, out;
};
// Common pairs, the reduced ratios 1:7, 7:1 and 147:160 as rates, and pairs that send
// the general path down each of its input fetches on 8 and 16 lanes: spreads below
// one vector (upsampling), below two (48000 -> 22050, 3:2), and beyond (44100 -> 8000);
// interpolation by every factor from 2 to 17 (lanes = inputs up to 15, on every lane
// count), and by 160; decimation by 2 and by 64.
const Rates rate_table[] = {
    {44100, 48000}, {48000, 44100}, {48000, 16000}, {16000, 48000}, {22050, 16000},
    {8000, 44100},  {1000, 7000},   {7000, 1000},   {147, 160},     {48000, 22050},
    {48000, 32000}, {44100, 8000},  {1000, 160000}, {1000, 17000},  {1000, 2000},
    {96000, 48000}, {64000, 1000},  {48000, 44101}, {12000, 48000}, {9600, 48000},
    {8000, 48000},  {6000, 48000},  {4000, 36000},  {4800, 48000},  {1000, 11000},
    {4000, 48000},  {1000, 13000},  {1000, 14000},  {3200, 48000},  {3000, 48000},
    // Lanes far apart (down / up above 11, up > 1), where the unused lanes of a
    // partial vector once read past the delay line; rows of exactly `up` slots, for a
    // small up (2:73, 3:100) and a large one (48000 -> 44101 above).
    {88200, 8000},  {176400, 8000}, {44100, 4000},  {192000, 11025}, {44100, 3000},
    {73, 2},        {100000, 3000},
};

using test::NamedSet;

class Kernels : public ::testing::Test {
protected:
    static std::vector<const simd::Target*> supported_targets() {
        std::vector<const simd::Target*> out;
        for (const simd::Target& t : simd::targets())
            if (t.supported()) out.push_back(&t);
        return out;
    }
    // The supported targets and the emulated ones, scalar last.
    static std::vector<NamedSet> supported() { return test::kernel_sets(); }
    static const NamedSet& scalar() { return test::scalar_set(); }
};

std::vector<std::uint8_t> noise_pcm(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 9000.0);
    std::vector<std::uint8_t> b(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(dist(rng), -32768.0, 32767.0)));
        b[i] = static_cast<std::uint8_t>(v);
        b[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    if (bytes % 2) b.back() = 0x5a;
    return b;
}

// Feeds `in` to a new converter in calls cut at the given byte offsets.
std::vector<std::uint8_t> convert(Rates r, std::uint16_t in_ch, std::uint16_t out_ch, SampleFormat f,
                                  const std::vector<std::uint8_t>& in,
                                  const std::vector<std::size_t>& cuts, const NamedSet& kernels) {
    Converter conv(r.in, in_ch, r.out, out_ch, f, *kernels.set);
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : in.size();
        Converter::Call call;
        EXPECT_TRUE(conv.measure(end - at, call));
        conv.prepare(call);
        const std::size_t old = out.size();
        out.resize(old + call.out_bytes);
        conv.run(call, in.data() + at, out.data() + old);
        at = end;
    }
    return out;
}

std::vector<std::size_t> random_cuts(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> cuts;
    // Mostly chunk-sized calls, some tiny ones, some cut inside a frame.
    std::uniform_int_distribution<std::size_t> big(1, 9000), tiny(0, 7);
    for (std::size_t at = 0;;) {
        at += rng() % 4 == 0 ? tiny(rng) : big(rng);
        if (at >= bytes) break;
        cuts.push_back(at);
    }
    return cuts;
}

// ---- the definitions, one sample at a time ---------------------------------------

float model_mix(const std::uint8_t* frame, std::size_t channels) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c)
        sum = sum + static_cast<float>(static_cast<std::int16_t>(frame[2 * c] | (frame[2 * c + 1] << 8)));
    return (sum / static_cast<float>(channels)) * 3.0517578125e-05f;
}

// roundf(s * 32768) clamped, worked in double, where |t| + 0.5 is exact and floor cannot
// err: some C runtimes' roundf takes 0.49999997 to 1.
std::int16_t model_i16(float s) {
    const double t = static_cast<double>(s * 32768.0f);
    const double m = std::floor((t < 0 ? -t : t) + 0.5);
    const double v = t < 0 ? -m : m;
    return static_cast<std::int16_t>(v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v));
}

// The ring of N samples stored twice; output m after input i by phase up - 1 - acc.
std::vector<float> model_fir(const CoefficientTable& t, std::uint32_t up, std::uint32_t down,
                             const std::vector<float>& x) {
    const std::size_t N = t.taps;
    std::vector<float> ring(2 * N, 0.0f), y;
    std::size_t pos = 0;
    std::uint64_t acc = 0;
    for (float v : x) {
        ring[pos] = ring[pos + N] = v;
        const float* newest = ring.data() + pos + N;
        for (acc += up; acc >= down;) {
            acc -= down;
            const std::size_t p = up - 1 - acc;
            float s = 0.0f;
            for (std::size_t k = 0; k < t.phase_length(p); ++k) s = s + t.phase(p)[k] * newest[-static_cast<std::ptrdiff_t>(k)];
            y.push_back(s);
        }
        pos = pos + 1 == N ? 0 : pos + 1;
    }
    return y;
}

std::vector<std::uint8_t> model_convert(Rates r, std::uint16_t in_ch, std::uint16_t out_ch,
                                        SampleFormat f, const std::vector<std::uint8_t>& in) {
    std::vector<float> mono;
    for (std::size_t i = 0; i + 2 * in_ch <= in.size(); i += 2 * in_ch) mono.push_back(model_mix(&in[i], in_ch));
    if (r.in != r.out) {
        const Ratio q = Ratio::of(r.in, r.out);
        mono = model_fir(*build_table(q), q.up, q.down, mono);
    }
    std::vector<std::uint8_t> out;
    for (float s : mono) {
        std::uint8_t b[4];
        std::size_t n;
        if (f == SampleFormat::i16) {
            const auto u = static_cast<std::uint16_t>(model_i16(s));
            b[0] = static_cast<std::uint8_t>(u);
            b[1] = static_cast<std::uint8_t>(u >> 8);
            n = 2;
        } else {
            std::uint32_t u;
            std::memcpy(&u, &s, 4);
            for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
            n = 4;
        }
        for (std::size_t c = 0; c < out_ch; ++c) out.insert(out.end(), b, b + n);
    }
    return out;
}

// ---- tests ----------------------------------------------------------------------

// The list, the default, and that a converter holds the kernels of the target it was
// given, its FIR too (so the comparisons below really compare targets).
TEST_F(Kernels, ListEndsWithScalarAndEachConverterHoldsItsTargetsKernels) {
    const auto list = simd::targets();
    ASSERT_FALSE(list.empty());
    EXPECT_STREQ(list.back().name, "scalar");
    EXPECT_TRUE(list.back().supported());
    EXPECT_EQ(kernel_set(list.back()).fir.lanes, 1u);
    EXPECT_EQ(&simd::best(), supported_targets().front());
    EXPECT_EQ(simd::find("no such target"), nullptr);
    for (const simd::Target& t : list) EXPECT_EQ(simd::find(t.name), &t);

    const Converter plain(48000, 2, 16000, 1, SampleFormat::i16);
    EXPECT_EQ(&plain.kernels(), &kernel_set(simd::best()));
    EXPECT_EQ(&plain.fir()->kernels(), &kernel_set(simd::best()).fir);
    for (const simd::Target* t : supported_targets()) {
        for (Rates r : {Rates{48000, 16000}, Rates{16000, 48000}, Rates{44100, 48000}, Rates{8000, 8000}}) {
            const Converter c(r.in, 2, r.out, 1, SampleFormat::f32, kernel_set(*t));
            EXPECT_EQ(&c.kernels(), &kernel_set(*t)) << t->name;
            if (c.fir()) {
                EXPECT_EQ(&c.fir()->kernels(), &kernel_set(*t).fir) << t->name;
            }
        }
    }
    // Distinct targets, the emulated ones too, hold distinct entry points.
    for (const NamedSet& a : supported()) {
        for (const NamedSet& b : supported()) {
            if (a.fir == b.fir) continue;
            EXPECT_NE(a.fir->decimate, b.fir->decimate);
            EXPECT_NE(a.pcm->encode_i16, b.pcm->encode_i16);
        }
    }
}

TEST_F(Kernels, ScalarPathMatchesTheDefinitions) {
    const auto in = noise_pcm(12000 * 2 * 2 + 3, 7);
    for (Rates r : {Rates{44100, 48000}, Rates{48000, 16000}, Rates{16000, 48000}, Rates{22050, 16000},
                    Rates{48000, 48000}}) {
        for (SampleFormat f : {SampleFormat::i16, SampleFormat::f32}) {
            const auto want = model_convert(r, 2, 1, f, in);
            EXPECT_EQ(convert(r, 2, 1, f, in, random_cuts(in.size(), 3), scalar()), want) << r.in << "->" << r.out;
        }
    }
}

// The heart of it: every supported target, every ratio, channel layouts that take each
// path of the downmix and the encoders, random splits; the same bytes as scalar.
TEST_F(Kernels, EveryTargetGivesTheScalarBytes) {
    struct Layout {
        std::uint16_t in, out;
    };
    const Layout layouts[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}};
    std::uint32_t seed = 1;
    for (Rates r : rate_table) {
        // A few thousand outputs and at least a few blocks of input.
        const std::size_t frames = std::max<std::size_t>(6000, 3 * (4000 * std::uint64_t{r.in} / r.out));
        for (const Layout& l : layouts) {
            const auto in = noise_pcm(frames * 2 * l.in + 1, ++seed);
            const auto cuts = random_cuts(in.size(), ++seed);
            for (SampleFormat f : {SampleFormat::i16, SampleFormat::f32}) {
                const auto want = convert(r, l.in, l.out, f, in, cuts, scalar());
                ASSERT_FALSE(want.empty());
                for (const NamedSet& t : supported()) {
                    const auto got = convert(r, l.in, l.out, f, in, random_cuts(in.size(), seed + 99), t);
                    ASSERT_EQ(got.size(), want.size());
                    EXPECT_TRUE(got == want) << t.name << " " << r.in << "->" << r.out << " " << l.in
                                             << "ch->" << l.out << "ch "
                                             << (f == SampleFormat::i16 ? "i16" : "f32");
                }
            }
        }
    }
}

// Filtering alone, on full-scale floats (no 16-bit grid), long enough to move the
// delay line many times; each target against the model. Some calls are long enough for
// runs of whole periods, so the longer block, or the quad rows' line, is taken mid-stream.
TEST_F(Kernels, EveryTargetFiltersLikeTheModel) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (Rates rates : rate_table) {
        const Ratio q = Ratio::of(rates.in, rates.out);
        auto table = build_table(q);
        std::vector<float> x(std::max<std::size_t>(30000, 40 * table->taps));
        for (float& v : x) v = dist(rng);
        const auto want = model_fir(*table, q.up, q.down, x);
        for (const NamedSet& t : supported()) {
            Fir fir(q, *t.fir);
            std::vector<float> got;
            for (std::size_t at = 0; at < x.size();) {
                const std::size_t n = std::min<std::size_t>(x.size() - at, rng() % (rng() % 3 ? 700 : 20000));
                std::size_t count = 0;
                ASSERT_TRUE(fir.output_count(n, count));
                got.resize(got.size() + count);
                fir.prepare(n);
                fir.process_block(x.data() + at, n, got.data() + got.size() - count);
                at += n;
            }
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << t.name << " " << q.up << ":" << q.down;
        }
    }
}

// Halves, the clamp, the extremes of the downmix and a frame too wide for an exact
// integer sum, on every target.
TEST_F(Kernels, EncodeAndMixEdges) {
    std::vector<float> s;
    for (int v : {0, 1, 2, 3, 32766, 32767, 32768, 40000})
        for (float h : {-0.5f, -0.49999997f, 0.0f, 0.49999997f, 0.5f, 0.50000006f})
            for (float sign : {1.0f, -1.0f}) s.push_back(sign * (static_cast<float>(v) + h) / 32768.0f);
    s.push_back(1e-30f);
    s.push_back(-0.0f);
    std::vector<std::uint8_t> want(2 * s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(model_i16(s[i]));
        want[2 * i] = static_cast<std::uint8_t>(u);
        want[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }

    const std::size_t wide = 700;  // beyond 512 channels the sum may round
    std::vector<std::uint8_t> frames(2 * wide * 20);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        const auto v = static_cast<std::uint16_t>(i % 6 == 0 ? 32767 : (i % 6 == 2 ? -32768 : 12345 - i));
        frames[i] = static_cast<std::uint8_t>(v);
        frames[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }

    for (const NamedSet& t : supported()) {
        std::vector<std::uint8_t> got(2 * s.size());
        t.pcm->encode_i16(s.data(), s.size(), 1, got.data());
        EXPECT_EQ(got, want) << t.name;
        // Powers of two up to 512 scale by one product, 2^-15 / ch.
        for (std::size_t ch : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{512}, wide}) {
            const std::size_t n = frames.size() / (2 * ch);
            std::vector<float> mixed(n);
            t.pcm->mix(frames.data(), n, ch, mixed.data());
            for (std::size_t f = 0; f < n; ++f)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(mixed[f]),
                          std::bit_cast<std::uint32_t>(model_mix(&frames[2 * ch * f], ch)))
                    << t.name << " " << ch << "ch frame " << f;
        }
    }
}

// Each target's encoder against round-half-away and a clamp, NaNs included (they become -32768):
// the rounding is our own, so no C library can move it.
void expect_encoded_as_model(const std::vector<NamedSet>& targets, const std::vector<float>& s) {
    std::vector<std::uint16_t> want(s.size()), got(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        want[i] = static_cast<std::uint16_t>(std::isnan(s[i]) ? -32768 : model_i16(s[i]));
    for (const NamedSet& t : targets) {
        t.pcm->encode_i16(s.data(), s.size(), 1, reinterpret_cast<std::uint8_t*>(got.data()));
        if (std::memcmp(got.data(), want.data(), 2 * s.size()) == 0) continue;
        for (std::size_t i = 0; i < s.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << t.name << " " << std::hexfloat << s[i];
    }
}

// Every 61st bit pattern, and the 33 floats around each whole and half LSB from -32770
// to 32770. The run over every float (24 s) is DISABLED_EncodeEveryFloat.
TEST_F(Kernels, EncodeDenseFloats) {
    const std::vector<NamedSet> targets = supported();
    std::vector<float> s;
    for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 61) {
        s.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
        if (s.size() == (1u << 16) || b + 61 >= (std::uint64_t{1} << 32)) {
            expect_encoded_as_model(targets, s);
            s.clear();
        }
    }
    for (int k = -32770; k <= 32770; ++k)
        for (float centre : {static_cast<float>(k), static_cast<float>(k) + 0.5f}) {
            float v = centre, w = centre;
            for (int i = 0; i < 16; ++i) {
                v = std::nextafter(v, -1e9f);
                w = std::nextafter(w, 1e9f);
            }
            for (float x = v; x <= w; x = std::nextafter(x, 1e9f)) s.push_back(x * 3.0517578125e-05f);
        }
    expect_encoded_as_model(targets, s);
}

TEST_F(Kernels, DISABLED_EncodeEveryFloat) {
    const std::vector<NamedSet> targets = supported();
    std::vector<float> s(std::size_t{1} << 16);
    for (std::uint64_t base = 0; base < (std::uint64_t{1} << 32); base += s.size()) {
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::bit_cast<float>(static_cast<std::uint32_t>(base + i));
        expect_encoded_as_model(targets, s);
    }
}

// ---- the kernels alone, on buffers no larger than their contracts ----------------

// Every lane width against scalar on jobs cut to every shape a call can leave: partial
// groups, one to four vectors, runs of whole periods, the first slot anywhere, rows that
// end at `up`. Targets run best first and scalar last, so all agree with scalar. Inputs,
// lines and outputs are allocated to the exact size each job may
// touch, so a sanitized build catches a read past the slack.
struct Shape {
    std::size_t count, slot;
};

std::vector<Shape> shapes(std::uint32_t up) {
    std::vector<Shape> out;
    const std::size_t U = up;
    for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{17}, std::size_t{33},
                              std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{100}, 2 * U + 16,
                              2 * U + 15, 4 * U + 16, 4 * U + 37, 9 * U + 3})
        for (std::size_t slot : {std::size_t{0}, U / 2, U > 5 ? U - 5 : 0, U - 1}) out.push_back({count, slot});
    return out;
}

std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& f : v) f = dist(rng);
    return v;
}

// The table of up:down with every copy some target reads: the one the plan of the widest
// vectors asks for.
std::shared_ptr<const CoefficientTable> widest_table(std::uint32_t up, std::uint32_t down) {
    const Ratio r{up, down};
    return registry::get_table(r, plan_fir(r, fir::quad_lanes, fir::quad_lanes).layouts);
}

// Input of output j of a stream from slot s, relative to the first's.
std::size_t wait(const CoefficientTable& t, std::size_t s, std::size_t j) {
    auto at = [&](std::size_t u) { return (u / t.up) * std::size_t{t.down} + t.schedule[u % t.up]; };
    return at(s + j) - at(s);
}

// One polyphase job on a line cut to its contract; with a scratch of the exact size when
// `split`, so that runs of whole periods take the split window; over the table's
// staggered rows, whose period may be a multiple of up, when `staggered`, and then over
// the quad rows too in runs of up to `quad_sets` sets of four periods.
std::vector<float> polyphase_job(const NamedSet& target, const CoefficientTable& t, Shape sh,
                                 const std::vector<float>& line, bool split, bool staggered = false,
                                 std::size_t quad_sets = 0) {
    const std::size_t first = 5, history = t.taps - 1;
    const std::size_t n = line.size() - history - 2 * fir::max_lanes;
    const fir::Kernels& k = *target.fir;
    std::vector<float> out(sh.count), scratch(fir::periods_scratch_floats(t.down, t.taps, k.lanes));
    if (staggered && k.lanes > 1) {  // as the filter hands it over
        const std::uint32_t P = t.staggered_period, D = P / t.up * t.down;
        if (!t.quad_rows || !k.quad) quad_sets = 0;
        // Exactly the line's size, so that a read past it shows under the sanitizers.
        std::vector<float> quad(quad_sets ? fir::quad_line_floats(D, t.taps, quad_sets) : 0);
        const fir::StaggeredJob job{.x = line.data() + history, .first = first, .slot = sh.slot,
                                     .count = sh.count, .rows = t.staggered, .first_row = t.staggered_first.get(),
                                     .schedule = t.staggered_schedule.get(), .taps = t.taps, .period = P,
                                     .period_inputs = D, .out = out.data()};
        if (quad_sets)
            k.quad({.staggered = job, .rows = t.quad_rows, .first_row = t.quad_first.get(), .line = quad.data(),
                    .sets = quad_sets});
        else
            k.staggered(job);
        return out;
    }
    const fir::PolyphaseJob job{.x = line.data() + history, .n = n, .first = first, .slot = sh.slot % t.up,
                                 .count = sh.count, .rows = t.rows, .row_stride = t.row_stride,
                                 .schedule = t.schedule.get(), .taps = t.taps, .up = t.up, .down = t.down,
                                 .out = out.data()};
    const fir::Fetch fetch = plan_fir({t.up, t.down}, k.lanes, k.reach).fetch;
    if (split && k.lanes > 1)
        k.periods[static_cast<std::size_t>(fetch)]({.outputs = job, .scratch = scratch.data()});
    else
        k.polyphase[static_cast<std::size_t>(fetch)](job);
    return out;
}

TEST_F(Kernels, PolyphaseJobsOfEveryShape) {
    // Spreads below one vector, below two and beyond on 16 lanes; many periods per call;
    // rows exactly `up` slots wide (44101:48000).
    const std::pair<std::uint32_t, std::uint32_t> ratios[] = {
        {160, 147}, {147, 160}, {2, 3}, {441, 80}, {80, 441}, {44101, 48000}};
    std::mt19937 rng(11);
    for (auto [up, down] : ratios) {
        const auto table = widest_table(up, down);
        const CoefficientTable& t = *table;
        for (Shape sh : shapes(up)) {
            const std::size_t n = 5 + wait(t, sh.slot, sh.count - 1) + 1;
            const std::vector<float> line = random_floats(t.taps - 1 + n + 2 * fir::max_lanes, rng);
            std::vector<float> want;
            for (const NamedSet& target : supported()) {
                const std::vector<float> got = polyphase_job(target, t, sh, line, false);
                if (want.empty()) want = got;
                ASSERT_EQ(std::memcmp(got.data(), want.data(), sh.count * sizeof(float)), 0)
                    << target.name << " " << up << ":" << down << " count " << sh.count << " slot "
                    << sh.slot;
            }
        }
    }
}

// Runs of whole periods over the split window give the bits of consecutive outputs: counts
// around one and two runs on every lane width (the block then ends within the slack, or
// right after the run), partial tiles of slots (147 = 9 x 16 + 3), every kind of first
// slot, a large down, and rows exactly `up` slots wide (2003:1000), where a tile of slots
// runs past the row's end.
TEST_F(Kernels, PolyphaseRunsOfWholePeriods) {
    const std::pair<std::uint32_t, std::uint32_t> ratios[] = {
        {160, 147}, {147, 160}, {2, 3}, {441, 480}, {80, 441}, {5, 1021}, {2003, 1000}, {7, 4}};
    std::mt19937 rng(14);
    for (auto [up, down] : ratios) {
        const auto table = widest_table(up, down);
        const CoefficientTable& t = *table;
        if (up == 2003) {
            ASSERT_EQ(t.row_stride, up);
        }
        std::vector<std::size_t> counts;
        for (std::size_t lanes : {1u, 4u, 8u, 16u})
            for (std::size_t c : {lanes * up - 1, lanes * up, lanes * up + 1, 2 * lanes * up + 7}) counts.push_back(c);
        for (std::size_t count : counts)
            for (std::size_t slot : {std::size_t{0}, std::size_t{1}, std::size_t{up / 2 + 1}, std::size_t{up - 1}}) {
                const Shape sh{count, slot % up};
                const std::size_t n = 5 + wait(t, sh.slot, sh.count - 1) + 1;
                const std::vector<float> line = random_floats(t.taps - 1 + n + 2 * fir::max_lanes, rng);
                const std::vector<float> want = polyphase_job(scalar(), t, sh, line, false);
                for (const NamedSet& target : supported()) {
                    const std::vector<float> got = polyphase_job(target, t, sh, line, true);
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), count * sizeof(float)), 0)
                        << target.name << " " << up << ":" << down << " count " << count << " slot " << slot;
                }
            }
    }
}

// The staggered rows give the bits of the plain path: slices cut at both ends of a call,
// calls within one period, runs of whole periods in eights and those left over, a last
// slice of 3 slots (147), large spans (80:441), and the first slot anywhere; with the quad
// rows (147 and 441 up), runs of fours in one go or several, the periods left over, and
// last groups of 3 and 1 slots.
TEST_F(Kernels, PolyphaseOverStaggeredRows) {
    const std::pair<std::uint32_t, std::uint32_t> ratios[] = {{160, 147}, {147, 160}, {441, 80}, {80, 441},
                                                              {441, 480}, {2, 3}, {3, 2}, {15, 16}, {2, 73}};
    std::mt19937 rng(15);
    for (auto [up, down] : ratios) {
        const auto table = widest_table(up, down);
        const CoefficientTable& t = *table;
        ASSERT_NE(t.staggered, nullptr) << up << ":" << down;
        // Slots and periods of the staggered copy, which runs lcm(up, 16) slots when up < 16.
        const std::size_t P = t.staggered_period;
        std::vector<Shape> all = shapes(static_cast<std::uint32_t>(P));
        for (std::size_t periods : {2u, 3u, 5u, 8u, 9u, 17u, 24u})
            for (std::size_t slot : {std::size_t{0}, 17 % P, P - 1})
                all.push_back({periods * P + (slot ? 3 : 0), slot});
        for (Shape sh : all) {
            const std::size_t n = 5 + wait(t, sh.slot, sh.count - 1) + 1;
            const std::vector<float> line = random_floats(t.taps - 1 + n + 2 * fir::max_lanes, rng);
            const std::vector<float> want = polyphase_job(scalar(), t, sh, line, false);
            for (const NamedSet& target : supported())
                for (std::size_t sets : {0u, 4u, 5u, 8u}) {
                    const std::vector<float> got = polyphase_job(target, t, sh, line, false, true, sets);
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), sh.count * sizeof(float)), 0)
                        << target.name << " " << up << ":" << down << " count " << sh.count << " slot "
                        << sh.slot << " quad sets " << sets;
                }
        }
    }
}

TEST_F(Kernels, DecimationAndSplitJobsOfEveryShape) {
    std::mt19937 rng(12);
    // 2 to 8 split whole groups of lanes times down at once; the rest one residue at a time.
    // Counts up to 520 end in a last group of 9 to 15 vectors on every lane width.
    for (std::uint32_t down : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 17u, 64u}) {
        const auto table = widest_table(1, down);
        const std::size_t taps = table->taps, top = (taps - 1) / down;
        for (std::size_t count : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                                  std::size_t{40}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  std::size_t{200}, std::size_t{240}, std::size_t{241}, std::size_t{300},
                                  std::size_t{520}}) {
            // Lines of positions [0, (top + count) down), each with max_lanes of slack.
            const std::size_t stride = top + count + fir::max_lanes;
            const std::vector<float> in = random_floats((top + count) * down, rng);
            std::vector<float> want_lines, want_out;
            for (const NamedSet& target : supported()) {
                std::vector<float> lines(stride * down, 0.0f), out(count);
                // In three pieces, the later two starting on other residues.
                const std::size_t cuts[] = {0, in.size() / 3 + 1, in.size() / 2 + 2, in.size()};
                for (std::size_t c = 0; c + 1 < std::size(cuts); ++c)
                    target.fir->split(in.data() + cuts[c], cuts[c + 1] - cuts[c], cuts[c], down,
                                                     lines.data(), stride);
                target.fir->decimate({.lines = lines.data(), .line_stride = stride, .top = top,
                                                     .count = count, .coeffs = table->coeffs.get(), .taps = taps,
                                                     .down = down, .out = out.data()});
                if (want_out.empty()) {
                    want_lines = lines;
                    want_out = out;
                }
                ASSERT_EQ(lines, want_lines) << target.name << " down " << down << " count " << count;
                ASSERT_EQ(std::memcmp(out.data(), want_out.data(), count * sizeof(float)), 0)
                    << target.name << " down " << down << " count " << count;
            }
            for (std::size_t p = 0; p < in.size(); ++p)
                ASSERT_EQ(want_lines[(p % down) * stride + p / down], in[p]) << "down " << down << " at " << p;
        }
    }
}

TEST_F(Kernels, InterpolationJobsOfEveryShape) {
    std::mt19937 rng(13);
    for (std::uint32_t up : {2u, 3u, 5u, 15u, 16u, 17u, 40u, 160u}) {
        const auto table = widest_table(up, 1);
        const CoefficientTable& t = *table;
        for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                              std::size_t{47}, std::size_t{64}, std::size_t{65}, std::size_t{130}}) {
            const std::size_t history = t.taps - 1;
            const std::vector<float> line = random_floats(history + n + fir::max_lanes, rng);
            std::vector<float> want;
            for (const NamedSet& target : supported()) {
                std::vector<float> out(n * up);
                const fir::Kernels& k = *target.fir;
                const fir::InterpolationJob job{.x = line.data() + history, .n = n, .rows = t.rows,
                                                 .row_stride = t.row_stride, .taps = t.taps, .up = up,
                                                 .out = out.data()};
                (k.spread && up <= fir::max_spread ? k.spread : k.interpolate)(job);
                if (want.empty()) want = out;
                ASSERT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0)
                    << target.name << " up " << up << " n " << n;
            }
        }
    }
}

}  // namespace
}  // namespace sonoweave
