// The node's cache of 1-D Gaussian kernels: one kernel per orientation, the last one built.
#include "node/Zembrix.h"
#include "render/MatteOps.h"

at::Tensor Zembrix::getCachedGaussianKernel1D(int n, bool horizontal)
{
    at::Tensor& cached = horizontal ? gaussKernelX : gaussKernelY;
    int& cachedSize = horizontal ? gaussKernelXSize : gaussKernelYSize;
    if (cachedSize == n) return cached;

    // Built before anything changes, and the size set after the tensor: a failed build
    // leaves the previous kernel and its size in place.
    at::Tensor kernel = zembrix::gaussianKernel1D(n, horizontal);
    cached = kernel;
    cachedSize = n;
    return cached;
}
