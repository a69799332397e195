#pragma once

#include <ATen/ATen.h>

namespace zembrix {

// Every resize of the render path: bilinear, corners not aligned, antialiased, to an
// explicit size of rows x columns.
at::Tensor resizeBilinear(const at::Tensor& image, int64_t height, int64_t width);

// Zeros added on the right and at the bottom (the end of the row dimension).
at::Tensor padRightBottom(const at::Tensor& image, int64_t right, int64_t bottom);

}  // namespace zembrix
