#include "render/GaussianKernelCache.h"

#include "render/MatteOps.h"

namespace zembrix {

at::Tensor GaussianKernelCache::get(int n, bool horizontal)
{
    at::Tensor& cached = horizontal ? gaussKernelX : gaussKernelY;
    int& cachedSize = horizontal ? gaussKernelXSize : gaussKernelYSize;
    if (cachedSize == n) return cached;

    // Built before anything changes, and the size set after the tensor: a failed build
    // leaves the previous kernel and its size in place.
    at::Tensor kernel = gaussianKernel1D(n, horizontal);
    cached = kernel;
    cachedSize = n;
    return cached;
}

}  // namespace zembrix
