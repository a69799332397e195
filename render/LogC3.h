#pragma once

// The ARRI LogC3 curve (exposure index 800) the networks work in.

#include <ATen/ATen.h>

namespace zembrix {

// Linear to LogC3; a new tensor of the same shape.
at::Tensor encodeLogC3(const at::Tensor& x);

// LogC3 to linear. Not the exact inverse of encodeLogC3: 1.0 comes back as about 1.000003.
at::Tensor decodeLogC3(const at::Tensor& v);

}  // namespace zembrix
