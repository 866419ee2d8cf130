// Converter and filter speed against the compute bound of the same fixed-order loop
// (bound.hpp), measured interleaved in one run: mono int16 in, f32 out, six ratios, 1 s
// calls and 20 ms calls, and the filter alone (Fir::process_block over 1 s of floats).
// Each figure is the best of many rounds, so that a shared machine's noise mostly drops
// out. benchmarks/kernels.py runs it for every target and writes the page.
//
//   kernels_bench [--tsv] [ROUNDS [TARGET]]  40 rounds and the best target by default;
//                                            --tsv: one tab-separated row per ratio
//   kernels_bench --targets                  the kernel targets this CPU runs, best first
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bound.hpp"
#include "convert/convert.hpp"
#include "fir/fir.hpp"
#include "simd/targets.hpp"
#include "tables/tables.hpp"

namespace {

using namespace sonoweave;
using Clock = std::chrono::steady_clock;

struct Case {
    std::uint32_t in, out;
};
const Case cases[] = {{16000, 48000}, {8000, 16000}, {48000, 16000},
                      {48000, 8000},  {44100, 48000}, {48000, 44100}};

double since(Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// One second of mono int16 noise at `rate`.
std::vector<std::uint8_t> noise(std::uint32_t rate) {
    std::mt19937 rng(rate);
    std::normal_distribution<double> dist(0.0, 6000.0);
    std::vector<std::uint8_t> b(2 * std::size_t{rate});
    for (std::size_t i = 0; i < b.size(); i += 2) {
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::clamp(dist(rng), -32768.0, 32767.0)));
        b[i] = static_cast<std::uint8_t>(v);
        b[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return b;
}

// ns per output of one second fed in calls of `chunk` bytes.
double time_converter(Converter& conv, const std::vector<std::uint8_t>& in, std::size_t chunk,
                      std::vector<std::uint8_t>& out) {
    std::size_t outputs = 0;
    const auto t0 = Clock::now();
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        const std::size_t n = std::min(chunk, in.size() - at);
        Converter::Call call;
        if (!conv.measure(n, call)) std::abort();
        conv.prepare(call);
        if (out.size() < call.out_bytes) std::abort();
        conv.run(call, in.data() + at, out.data());
        outputs += call.out_samples;
    }
    return since(t0) / static_cast<double>(outputs);
}

double time_filter(Fir& fir, const std::vector<float>& x, std::vector<float>& y) {
    std::size_t count = 0;
    if (!fir.output_count(x.size(), count) || count > y.size()) std::abort();
    fir.prepare(x.size());
    const auto t0 = Clock::now();
    fir.process_block(x.data(), x.size(), y.data());
    return since(t0) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--targets") {
        for (const simd::Target& t : simd::targets())
            if (t.supported()) std::printf("%s\n", t.name);
        return 0;
    }
    const bool tsv = !args.empty() && args[0] == "--tsv";
    if (tsv) args.erase(args.begin());
    const int rounds = !args.empty() ? std::atoi(args[0].data()) : 40;
    if (args.size() > 2 || rounds < 1 || !__builtin_cpu_supports("avx2")) {
        std::fprintf(stderr, "usage: kernels_bench [--tsv] [ROUNDS [TARGET]] | --targets; the bound needs AVX2\n");
        return 2;
    }
    const simd::Target* target = args.size() > 1 ? simd::find(args[1]) : &simd::best();
    if (!target || !target->supported()) {
        std::fprintf(stderr, "kernel target %s is unknown or unsupported here\n", args[1].data());
        return 2;
    }

    struct Row {
        Case c;
        std::size_t taps;
        std::unique_ptr<Converter> whole, chunked;
        std::unique_ptr<Fir> fir;
        std::vector<std::uint8_t> in;
        std::vector<float> x;
        double bound = 1e30, conv_1s = 1e30, conv_20ms = 1e30, filter = 1e30;
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row r;
        r.c = c;
        const KernelSet& kernels = kernel_set(*target);
        r.whole = std::make_unique<Converter>(c.in, 1, c.out, 1, SampleFormat::f32, kernels);
        r.chunked = std::make_unique<Converter>(c.in, 1, c.out, 1, SampleFormat::f32, kernels);
        r.fir = std::make_unique<Fir>(Ratio::of(c.in, c.out), kernels.fir);
        r.taps = r.fir->taps();
        r.in = noise(c.in);
        r.x.resize(c.in);
        for (std::size_t i = 0; i < r.x.size(); ++i)
            r.x[i] = static_cast<float>(static_cast<std::int16_t>(r.in[2 * i] | (r.in[2 * i + 1] << 8))) *
                     3.0517578125e-05f;
        rows.push_back(std::move(r));
    }
    std::vector<std::uint8_t> out(4 * 48000 + 64);
    std::vector<float> y(48000 + 64);

    for (int k = 0; k < rounds; ++k) {
        for (Row& r : rows) {
            r.bound = std::min(r.bound, bench::bound_once(static_cast<int>(r.taps)));
            r.conv_1s = std::min(r.conv_1s, time_converter(*r.whole, r.in, r.in.size(), out));
            r.conv_20ms = std::min(r.conv_20ms, time_converter(*r.chunked, r.in, r.in.size() / 50, out));
            r.filter = std::min(r.filter, time_filter(*r.fir, r.x, y));
        }
    }

    if (tsv) {
        // ns per output; the plan last, as it holds spaces.
        std::printf("in\tout\ttaps\tbound\tconverter_1s\tconverter_20ms\tfilter_1s\tplan\n");
        for (const Row& r : rows)
            std::printf("%u\t%u\t%zu\t%.5f\t%.5f\t%.5f\t%.5f\t%s\n", r.c.in, r.c.out, r.taps, r.bound,
                        r.conv_1s, r.conv_20ms, r.filter, describe(r.fir->plan()).c_str());
        return 0;
    }
    std::printf("kernels: %s; bound: %d lanes; best of %d rounds; ns per output (x bound)\n",
                target->name, bench::bound_lanes(), rounds);
    std::printf("%-15s %5s %8s  %-16s %-16s %-16s  %s\n", "ratio", "taps", "bound", "converter 1 s",
                "converter 20 ms", "filter 1 s", "plan");
    for (const Row& r : rows) {
        char name[32];
        std::snprintf(name, sizeof name, "%u -> %u", r.c.in, r.c.out);
        std::printf("%-15s %5zu %8.4f  %7.4f (%5.2fx)  %7.4f (%5.2fx)  %7.4f (%5.2fx)  %s\n", name, r.taps,
                    r.bound, r.conv_1s, r.conv_1s / r.bound, r.conv_20ms, r.conv_20ms / r.bound, r.filter,
                    r.filter / r.bound, describe(r.fir->plan()).c_str());
    }
}
