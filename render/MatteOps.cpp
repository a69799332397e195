#include "render/MatteOps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zembrix {

namespace {

at::Tensor crossDilationStep(const at::Tensor& m)
{
    // Max pooling pads with minus infinity, so pixels outside the matte never win.
    at::Tensor alongRows = at::max_pool2d(m, {1, 3}, {1, 1}, {0, 1}, {1, 1}, false);
    at::Tensor alongColumns = at::max_pool2d(m, {3, 1}, {1, 1}, {1, 0}, {1, 1}, false);
    return at::max(alongRows, alongColumns);
}

// --- The cross steps on the CPU, one pass each into a buffer made once -----------------
//
// The same comparisons as the max pools and the element-wise maximum above: along a row
// the left, middle and right values in turn replace the running maximum (from minus
// infinity) only when strictly larger, likewise down a column, and the row's maximum wins
// over the column's only when strictly larger, as the maximum's vector lanes decide (its
// scalar tail lanes break a tie of -0 and +0 the other way). So every value comes out as
// the tensor steps give it, for mattes without NaN (those keep the tensor steps).

inline float larger(float a, float b) { return a > b ? a : b; }

// A rectangle of one plane: rows [y0, y1), columns [x0, x1).
struct Rect {
    int64_t y0, y1, x0, x1;
    bool empty() const { return y0 >= y1 || x0 >= x1; }
};

struct Plane {
    int64_t rows, cols;
};

// One step at one pixel, with the plane's borders checked.
inline float crossAt(const float* in, const Plane& p, int64_t y, int64_t x)
{
    const float* row = in + y * p.cols;
    float r = -std::numeric_limits<float>::infinity();
    if (x > 0) r = larger(row[x - 1], r);
    r = larger(row[x], r);
    if (x + 1 < p.cols) r = larger(row[x + 1], r);
    float c = -std::numeric_limits<float>::infinity();
    if (y > 0) c = larger(row[x - p.cols], c);
    c = larger(row[x], c);
    if (y + 1 < p.rows) c = larger(row[x + p.cols], c);
    return larger(r, c);
}

// One step over the rectangle `span` of a plane, reading `in` and writing `out`.
void crossStep(const float* in, float* out, const Plane& p, const Rect& span)
{
    for (int64_t y = span.y0; y < span.y1; ++y) {
        float* o = out + y * p.cols;
        if (y == 0 || y + 1 == p.rows) {
            for (int64_t x = span.x0; x < span.x1; ++x) o[x] = crossAt(in, p, y, x);
            continue;
        }
        const float* row = in + y * p.cols;
        const float* up = row - p.cols;
        const float* down = row + p.cols;
        int64_t x = span.x0;
        if (x == 0) {
            o[0] = crossAt(in, p, y, 0);
            ++x;
        }
        const int64_t end = std::min(span.x1, p.cols - 1);  // the last column has no right neighbour
#if defined(__SSE2__)
        // _mm_max_ps(a, b) is a > b ? a : b in each lane, the comparison of `larger`.
        for (; x + 4 <= end; x += 4) {
            const __m128 mid = _mm_loadu_ps(row + x);
            __m128 r = _mm_loadu_ps(row + x - 1);
            r = _mm_max_ps(mid, r);
            r = _mm_max_ps(_mm_loadu_ps(row + x + 1), r);
            __m128 c = _mm_loadu_ps(up + x);
            c = _mm_max_ps(mid, c);
            c = _mm_max_ps(_mm_loadu_ps(down + x), c);
            _mm_storeu_ps(o + x, _mm_max_ps(r, c));
        }
#endif
        for (; x < end; ++x) {
            float r = larger(row[x], row[x - 1]);
            r = larger(row[x + 1], r);
            float c = larger(row[x], up[x]);
            c = larger(down[x], c);
            o[x] = larger(r, c);
        }
        for (; x < span.x1; ++x) o[x] = crossAt(in, p, y, x);
    }
}

// The bounding rectangle of the values that are not +0 (bit for bit).
Rect nonZeroBounds(const float* v, const Plane& p)
{
    Rect b{p.rows, 0, p.cols, 0};
    for (int64_t y = 0; y < p.rows; ++y) {
        const float* row = v + y * p.cols;
        int64_t first = -1, last = -1;
        for (int64_t x = 0; x < p.cols; ++x) {
            std::uint32_t bits;
            std::memcpy(&bits, row + x, sizeof bits);
            if (bits != 0) {
                if (first < 0) first = x;
                last = x;
            }
        }
        if (first < 0) continue;
        b.y0 = std::min(b.y0, y);
        b.y1 = y + 1;
        b.x0 = std::min(b.x0, first);
        b.x1 = std::max(b.x1, last + 1);
    }
    return b;
}

// `steps` cross steps of each plane of a contiguous float matte with no NaN. A pixel
// whose four neighbours and itself are all +0 stays +0, so each step only works on the
// rectangle of values that are not +0, grown by one pixel: the rest of both buffers holds
// +0 throughout.
at::Tensor crossStepsOnCpu(const at::Tensor& matte, int64_t steps)
{
    const Plane p{matte.size(-2), matte.size(-1)};
    const int64_t planeSize = p.rows * p.cols;
    at::Tensor a = matte.clone(at::MemoryFormat::Contiguous);
    at::Tensor b = at::zeros_like(a, at::MemoryFormat::Contiguous);
    float* const bufferA = a.data_ptr<float>();
    float* const bufferB = b.data_ptr<float>();
    const int64_t planes = a.numel() / planeSize;
    for (int64_t k = 0; k < planes; ++k) {
        float* in = bufferA + k * planeSize;
        float* out = bufferB + k * planeSize;
        Rect span = nonZeroBounds(in, p);
        if (span.empty()) continue;  // all +0: every step gives it back
        for (int64_t i = 0; i < steps; ++i) {
            span = {std::max<int64_t>(span.y0 - 1, 0), std::min(span.y1 + 1, p.rows),
                    std::max<int64_t>(span.x0 - 1, 0), std::min(span.x1 + 1, p.cols)};
            crossStep(in, out, p, span);
            std::swap(in, out);
        }
        // An odd count leaves the plane in the other buffer.
        if (in != bufferA + k * planeSize) std::memcpy(bufferA + k * planeSize, in, sizeof(float) * size_t(planeSize));
    }
    return a;
}

// The CPU steps take float mattes of the shapes max pooling takes, without NaN (whose
// spread the tensor steps decide); everything else goes through the tensor steps.
bool crossStepsOnCpuApply(const at::Tensor& m)
{
    return m.device().is_cpu() && m.scalar_type() == at::kFloat && (m.dim() == 3 || m.dim() == 4) &&
           m.numel() > 0 && !at::isnan(m).any().item<bool>();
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

// The padded matte is the blur's largest buffer, and each kernel is shorter than its
// side. A blur that would pad the matte to more than 16 times its values (2^26 for small
// mattes) fails before any of it is built: its work and memory stay bounded by the image,
// whatever amount was typed, and no kernel the machine cannot hold is ever attempted.
void requireBlurFits(const at::Tensor& matte, int kx, int ky)
{
    const double rows = static_cast<double>(matte.size(-2)), cols = static_cast<double>(matte.size(-1));
    const double padded = (rows + ky - 1) * (cols + kx - 1);
    const double limit = std::max(16.0 * rows * cols, static_cast<double>(1 << 26));
    if (padded > limit)
        throw std::length_error("a blur of " + std::to_string(kx) + " x " + std::to_string(ky) +
                                " taps pads a matte of " + std::to_string(matte.size(-1)) + " x " +
                                std::to_string(matte.size(-2)) + " beyond " + std::to_string(limit) + " values");
}

}  // namespace

at::Tensor dilateMatte(const at::Tensor& matte, float w, float h)
{
    TORCH_CHECK(matte.dim() >= 2, "dilateMatte: a matte needs rows and columns, got sizes ", matte.sizes());
    const int64_t enough = matte.size(-1) + matte.size(-2);
    const int64_t steps = dilationSteps(w, enough) + dilationSteps(h, enough);
    if (steps == 0) return matte;
    if (crossStepsOnCpuApply(matte)) return crossStepsOnCpu(matte, steps);
    at::Tensor m = matte;
    for (int64_t i = steps; i > 0; --i) m = crossDilationStep(m);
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
    requireBlurFits(matte, kx, ky);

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
