// The colour-matching fill at its default size: a 1920x1080 region at colour
// scale 0.5 gives a 960x540 correction image whose hole is one elliptic blob.
// One iteration is what a render does: find the pixels, build and prepare the
// system, fill three channels.
//
// peak_rss_MB is the process's peak resident set (getrusage) after the case, so
// it includes every case run before it: run one case per process
// (--benchmark_filter) for a clean figure. The 0% case is the baseline: the
// binary, the four image buffers and the scan of the mask.
#include "fill/dirichlet.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

const std::uint32_t kWidth = 960;
const std::uint32_t kHeight = 540;

double peakRssMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// An ellipse centred in the image, with the image's aspect, covering `fraction`
// of its pixels.
std::vector<float> holeMask(double fraction) {
    const double pi = std::acos(-1.0);
    const double scale = std::sqrt(fraction / pi);
    const double a = scale * kWidth;
    const double b = scale * kHeight;
    std::vector<float> mask(std::size_t(kWidth) * kHeight, 0.0f);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const double dx = (x + 0.5 - kWidth / 2.0) / a;
            const double dy = (y + 0.5 - kHeight / 2.0) / b;
            if (dx * dx + dy * dy < 1.0)
                mask[std::size_t(y) * kWidth + x] = 1.0f;
        }
    }
    return mask;
}

// A correction image: factors near 1 with a gentle gradient and some noise.
std::vector<float> correctionChannel(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> channel(std::size_t(kWidth) * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            channel[std::size_t(y) * kWidth + x] = 0.9f + 0.2f * float(x) / kWidth + noise(rng);
    return channel;
}

void BM_BuildAndThreeSolves(benchmark::State& state) {
    const double fraction = double(state.range(0)) / 100.0;
    const bool useCG = state.range(1) != 0;
    const std::vector<float> mask = holeMask(fraction);
    // Filling twice writes the same values, so the channels need no reset between
    // iterations.
    std::vector<float> channels[3] = {correctionChannel(1), correctionChannel(2), correctionChannel(3)};

    using Clock = std::chrono::steady_clock;
    Eigen::Index n = 0;
    double buildSeconds = 0.0;
    double solveSeconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        dirichlet::Fill::Coords coords = dirichlet::Fill::findCoords<float>(mask.data(), kWidth, kHeight, 1);
        dirichlet::Fill fill(coords, kWidth, kHeight, useCG);
        n = coords.rows();
        coords.resize(0, 2);
        const Clock::time_point built = Clock::now();
        for (std::vector<float>& channel : channels)
            benchmark::DoNotOptimize(fill(channel.data(), 1));
        benchmark::ClobberMemory();
        buildSeconds += std::chrono::duration<double>(built - start).count();
        solveSeconds += std::chrono::duration<double>(Clock::now() - built).count();
    }

    const double iterations = double(state.iterations());
    state.counters["fill_pixels"] = double(n);
    state.counters["build_ms"] = 1000.0 * buildSeconds / iterations;
    state.counters["solve3_ms"] = 1000.0 * solveSeconds / iterations;
    state.counters["peak_rss_MB"] = peakRssMB();
    state.SetLabel(useCG ? "conjugate gradients" : "LDLT");
}

BENCHMARK(BM_BuildAndThreeSolves)
    ->ArgNames({"hole_pct", "cg"})
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Args({10, 1})
    ->Args({30, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
