// The node's cache of 1-D Gaussian kernels.
#include "node/Zembrix.h"

at::Tensor Zembrix::getCachedGaussianKernel1D(int, bool) { return at::Tensor(); }
