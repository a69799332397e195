#pragma once

// Float blocks for planes and sources, and the row copies that fill them.

#include <cstddef>
#include <functional>
#include <memory>

namespace DD {
namespace Image {
namespace blocks {

struct Free {
    void operator()(float* p) const;
};
using Block = std::unique_ptr<float[], Free>;

// n floats, all 0. A large block comes as fresh pages that are zero until first written,
// so that a fill which overwrites it touches its memory once. Throws std::bad_alloc.
Block zeros(std::size_t n);
// n floats, a copy of from[0 .. n).
Block copy(const float* from, std::size_t n);

// Calls rows(begin, end) over [0, count) once or on a few threads at a time, each with a
// band of rows; `floatsPerRow` says how much a row is worth splitting for. `rows` must
// not throw.
void forRows(int count, std::size_t floatsPerRow, const std::function<void(int begin, int end)>& rows);

// One row of `width` pixels, `stride` floats apart: [0, begin) and [end, width) become 0,
// [begin, end) the floats at `from` (contiguous), or 0 where `from` is null.
void fillRow(float* to, std::ptrdiff_t stride, int width, int begin, int end, const float* from);

}  // namespace blocks
}  // namespace Image
}  // namespace DD
