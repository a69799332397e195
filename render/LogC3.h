#pragma once

// The ARRI LogC3 curve (exposure index 800) the networks work in.

#include <ATen/ATen.h>

namespace zembrix {

// Linear to LogC3; a new tensor of the same shape. Values beyond +-6e37, infinities
// included, encode as +-6e37 does, so only NaN encodes to something that is not finite.
at::Tensor encodeLogC3(const at::Tensor& image);

// LogC3 to linear. Not the exact inverse of encodeLogC3: 1.0 comes back as about 1.000003.
at::Tensor decodeLogC3(const at::Tensor& v);

}  // namespace zembrix
