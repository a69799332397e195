#include "render/MatteOps.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

namespace zembrix {

namespace {

at::Tensor crossDilationStep(const at::Tensor& m)
{
    // Max pooling pads with minus infinity, so pixels outside the matte never win.
    at::Tensor alongRows = at::max_pool2d(m, {1, 3}, {1, 1}, {0, 1}, {1, 1}, false);
    at::Tensor alongColumns = at::max_pool2d(m, {3, 1}, {1, 1}, {1, 0}, {1, 1}, false);
    return at::max(alongRows, alongColumns);
}

// ceil(amount) steps for a positive amount, none otherwise. Past rows + columns steps the
// diamond already covers the whole matte and further steps change nothing, so the count
// stops there: an enormous or infinite amount costs no more than that.
int64_t dilationSteps(float amount, int64_t enough)
{
    if (!(amount > 0.0f)) return 0;
    if (static_cast<double>(amount) >= static_cast<double>(enough)) return enough;
    return static_cast<int64_t>(std::ceil(amount));
}

}  // namespace

at::Tensor dilateMatte(const at::Tensor& matte, float w, float h)
{
    TORCH_CHECK(matte.dim() >= 2, "dilateMatte: a matte needs rows and columns, got sizes ", matte.sizes());
    const int64_t enough = matte.size(-1) + matte.size(-2);
    at::Tensor m = matte;
    for (int64_t i = dilationSteps(w, enough); i > 0; --i) m = crossDilationStep(m);
    for (int64_t i = dilationSteps(h, enough); i > 0; --i) m = crossDilationStep(m);
    return m;
}

int blurTaps(float amount)
{
    double taps = std::trunc(static_cast<double>(amount) * 150.0 / 60.0);
    if (!(taps > 2.0)) return 3;  // also NaN
    if (taps >= static_cast<double>(INT_MAX))
        throw std::out_of_range("blur amount " + std::to_string(amount) + " gives more taps than a kernel can hold");
    int n = static_cast<int>(taps);
    return n % 2 == 0 ? n + 1 : n;
}

at::Tensor gaussianKernel1D(int n, bool horizontal)
{
    TORCH_CHECK(n >= 3 && n % 2 == 1, "a Gaussian kernel needs an odd tap count of at least 3, got ", n);
    const double sigma = (n - 1) / 6.0;
    const int64_t half = (n - 1) / 2;
    at::Tensor x = at::arange(-half, half + 1);  // int64; dividing by sigma gives float32
    at::Tensor k = at::exp(at::div(x, sigma).square().neg().div(2));
    k = k / k.sum();
    return horizontal ? k.reshape({1, 1, 1, n}) : k.reshape({1, 1, n, 1});
}

at::Tensor blurMatte(const at::Tensor& matte, float w, float h, const KernelSource& kernels, std::ostream* debug)
{
    const int kx = blurTaps(w);
    if (debug) *debug << "Blurring the matte, amountX " << kx << std::endl;
    const int ky = blurTaps(h);
    if (debug) *debug << "Blurring the matte, amountY " << ky << std::endl;

    at::Tensor kernelX = kernels(kx, true);
    at::Tensor kernelY = kernels(ky, false);
    if (debug) {
        *debug << "kernelX sizes " << kernelX.sizes() << std::endl;
        *debug << "kernelY sizes " << kernelY.sizes() << std::endl;
    }

    const int64_t px = (kx - 1) / 2;
    const int64_t py = (ky - 1) / 2;
    at::Tensor m = at::replication_pad2d(matte, {px, px, py, py});
    if (debug) *debug << "Padded before conv2d, tensor_mask sizes " << m.sizes() << std::endl;

    m = at::conv2d(m, kernelX);
    m = at::conv2d(m, kernelY);
    if (debug) *debug << "Done with conv2d, tensor_mask sizes " << m.sizes() << std::endl;
    return m;
}

}  // namespace zembrix
