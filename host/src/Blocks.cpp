#include "Blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <new>
#include <exception>
#include <thread>
#include <vector>

namespace DD {
namespace Image {
namespace blocks {

void Free::operator()(float* p) const { std::free(p); }

Block zeros(std::size_t n)
{
    // calloc takes large blocks straight from the kernel, already zero, without writing them.
    void* p = std::calloc(std::max<std::size_t>(n, 1), sizeof(float));
    if (!p) throw std::bad_alloc();
    return Block(static_cast<float*>(p));
}

Block copy(const float* from, std::size_t n)
{
    if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    void* p = std::malloc(std::max<std::size_t>(n, 1) * sizeof(float));
    if (!p) throw std::bad_alloc();
    Block b(static_cast<float*>(p));
    constexpr std::size_t kRow = std::size_t(1) << 16;
    const std::size_t rows = (n + kRow - 1) / kRow;
    forRows(static_cast<int>(rows), kRow, [&](int begin, int end) {
        const std::size_t first = static_cast<std::size_t>(begin) * kRow;
        const std::size_t last = std::min(n, static_cast<std::size_t>(end) * kRow);
        std::memcpy(b.get() + first, from + first, (last - first) * sizeof(float));
    });
    return b;
}

void forRows(int count, std::size_t floatsPerRow, const std::function<void(int begin, int end)>& rows)
{
    // Below about a MB a thread costs more than it saves (starting one takes tens of
    // microseconds, a MB of fresh pages some hundreds, since the kernel zeroes each on its
    // first write); the tool's strips of a few MB are worth several.
    constexpr std::size_t kFloatsPerThread = std::size_t(1) << 18;
    constexpr unsigned kMostThreads = 8;
    if (count <= 0) return;
    const std::size_t total = static_cast<std::size_t>(count) * std::max<std::size_t>(floatsPerRow, 1);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(
        {total / kFloatsPerThread, static_cast<std::size_t>(std::min(cores, kMostThreads)), static_cast<std::size_t>(count)}));
    if (n <= 1) {
        rows(0, count);
        return;
    }
    auto band = [&](unsigned k) { return static_cast<int>(static_cast<long long>(count) * k / n); };
    std::vector<std::thread> threads;
    unsigned started = 1;
    try {
        threads.reserve(n - 1);
        for (; started < n; ++started) {
            const unsigned k = started;
            threads.emplace_back([&, k] { rows(band(k), band(k + 1)); });
        }
    } catch (const std::exception&) {
        // No more threads to be had: this one takes the bands left over.
    }
    for (unsigned k = started; k < n; ++k) rows(band(k), band(k + 1));
    rows(0, band(1));
    for (std::thread& t : threads) t.join();
}

void fillRow(float* to, std::ptrdiff_t stride, int width, int begin, int end, const float* from)
{
    if (!from) begin = end = width;
    if (stride == 1) {
        std::memset(to, 0, sizeof(float) * static_cast<std::size_t>(begin));
        if (end > begin) std::memcpy(to + begin, from, sizeof(float) * static_cast<std::size_t>(end - begin));
        std::memset(to + end, 0, sizeof(float) * static_cast<std::size_t>(width - end));
        return;
    }
    for (int x = 0; x < begin; ++x) to[x * stride] = 0.0f;
    for (int x = begin; x < end; ++x) to[x * stride] = from[x - begin];
    for (int x = end; x < width; ++x) to[x * stride] = 0.0f;
}

}  // namespace blocks
}  // namespace Image
}  // namespace DD
