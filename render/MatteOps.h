#pragma once

// Matte operations shared by the main pass, the output-matte layer pass and colour
// matching. Pure functions of their tensors: no node, no host.

#include <functional>
#include <iosfwd>

#include <ATen/ATen.h>

namespace zembrix {

// Whether a (w, h) amount of dilation or blur does anything: one side above 0 (NaN is not).
inline bool anyAbove0(const float amount[2]) { return amount[0] > 0.0f || amount[1] > 0.0f; }

// Grey-scale dilation by a diamond of radius ceil(w) + ceil(h): ceil(w) cross steps (each
// pixel becomes the maximum of itself and its four edge neighbours), then ceil(h) more.
// Amounts at or below 0, and NaN, count 0. Same shape and device as the matte
// ([1, 1, rows, columns] or [1, rows, columns]).
at::Tensor dilateMatte(const at::Tensor& matte, float w, float h);

// The Gaussian tap count for one blur amount: trunc(amount * 150 / 60), at least 3, odd.
// NaN counts as 0. Throws std::out_of_range for an amount whose count is not an int.
int blurTaps(float amount);

// The normalised Gaussian kernel of n taps (n odd, at least 3; throws otherwise), sigma
// (n - 1) / 6, on the CPU: [1, 1, 1, n] when horizontal, else [1, 1, n, 1].
at::Tensor gaussianKernel1D(int n, bool horizontal);

// Hands out the blur kernels: (taps, horizontal) -> the kernel shaped as gaussianKernel1D.
using KernelSource = std::function<at::Tensor(int taps, bool horizontal)>;

// Separable Gaussian blur of a one-channel matte [1, 1, rows, columns] on the CPU, with
// blurTaps(w) columns and blurTaps(h) rows of taps; both axes always get a kernel. The
// edges are replicated, so the matte keeps its size and a constant matte stays constant.
// With `debug` set, the blur's diagnostic lines go there. Throws std::length_error, before
// any kernel is asked for, when the padded matte would hold more than 16 times the
// matte's values (2^26 for small mattes).
at::Tensor blurMatte(const at::Tensor& matte, float w, float h, const KernelSource& kernels, std::ostream* debug);

}  // namespace zembrix
