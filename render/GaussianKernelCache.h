#pragma once

// The render's cache of 1-D Gaussian kernels: one kernel per orientation, the last one
// built. It outlives the render calls; one call at a time uses it.

#include <ATen/ATen.h>

namespace zembrix {

class GaussianKernelCache {
public:
    // The cached, normalised kernel of n taps (n odd, at least 3), shaped [1, 1, 1, n]
    // when horizontal, else [1, 1, n, 1]; built on first use of n. Callers never change it
    // in place. A kernel that cannot be built throws and leaves the previous one and its
    // size in place.
    at::Tensor get(int n, bool horizontal);

    // Each size is -1 exactly while its kernel is undefined.
    at::Tensor gaussKernelX;
    at::Tensor gaussKernelY;
    int gaussKernelXSize = -1;
    int gaussKernelYSize = -1;
};

}  // namespace zembrix
