/*
 * Turns a region and its reproduction into a ratio image, then fills that ratio under a mask.
 * protectReproduction prepares the divisor, correctionImage divides by it, and colourSize works
 * out the size the fill runs at. fillCorrection copies the planes into its own buffers, fills them
 * through one ChannelFill and copies them out, reaching the caller's data only through the FillIO
 * callbacks. It takes its counts from the size it is given, so that size has to come through
 * colourSize first.
 */
#include "render/ColourCorrection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fill/dirichlet.h"

namespace zembrix {

namespace {

// The tensors are float32 and the thresholds doubles. For a float x and a double t,
// x > t holds exactly when x > the largest float not above t, and x < t exactly when
// x < the smallest float not below t; comparing with those floats is the double-precision
// comparison without widening the tensor. NaN stays NaN (never above, never below).
float largestFloatNotAbove(double t)
{
    float f = static_cast<float>(t);
    // The cast rounds to nearest and may land above t: 0.1 becomes about 0.1000000015, so the
    // float just below is used and a pixel holding 0.1000000015 still counts as above 0.1.
    if (static_cast<double>(f) > t) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

float smallestFloatNotBelow(double t)
{
    float f = static_cast<float>(t);
    // The mirror case: 0.7 becomes about 0.699999988, below t, so the next float up is taken.
    if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

constexpr double kLargestValue = 1000000.0;

int colourSide(float colourScale, int regionSide, const char* which)
{
    const float product = colourScale * static_cast<float>(regionSide);  // single precision
    const float side = std::trunc(product);
    // Written as a negated test so that NaN fails too. The limit is 2^31, because INT_MAX has no
    // exact float, and it must be checked before the cast, which is undefined out of range. A
    // product of 960.5 gives 960.
    if (!(side >= 0.0f) || side >= 2147483648.0f)
        throw std::length_error(std::string("colour matching: the colour ") + which + " " + std::to_string(product) +
                                " is not a size");
    return static_cast<int>(side);
}

// A unique_ptr to N floats of a memory resource.
struct ResourceDeleter {
    std::pmr::memory_resource* memory;
    // Kept because deallocate must be given the same byte count and alignment as allocate. The
    // resource has to outlive the buffer.
    std::size_t count;
    void operator()(float* p) const { memory->deallocate(p, count * sizeof(float), alignof(float)); }
};
using Buffer = std::unique_ptr<float[], ResourceDeleter>;

Buffer allocateBuffer(std::pmr::memory_resource* memory, std::size_t count)
{
    float* p = static_cast<float*>(memory->allocate(count * sizeof(float), alignof(float)));
    return Buffer(p, ResourceDeleter{memory, count});
}

class HarmonicChannelFill final : public ChannelFill {
public:
    HarmonicChannelFill(const dirichlet::Fill::Coords& coords, ColourSize size)
        : fill_(coords, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), false)
    {
    }
    void fill(float* channel) override { (void)fill_(channel, 1); }

private:
    dirichlet::Fill fill_;
};

using Clock = std::chrono::system_clock;

long long millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

at::Tensor protectReproduction(const at::Tensor& real, const at::Tensor& reproduction,
                               const ProtectionSettings& settings)
{
    // Shares the caller's tensor at first; each step below makes a new one instead of writing in
    // place. With a threshold of 2, real 0.9 over reproduction 0.3 gives 3, so the pixel takes
    // 0.9.
    at::Tensor p = reproduction;
    // A division by 0 gives an infinity, above any finite threshold; a NaN ratio is not.
    if (settings.outliers) p = at::where(at::div(real, p) > largestFloatNotAbove(settings.outliersThreshold), real, p);
    p = at::clamp(at::nan_to_num(p), 0.0, kLargestValue);
    // Runs after the clamp, so a NaN that became 0 is also replaced when the threshold is above 0.
    // The values taken from real are not clamped, so a 0 can remain in the divisor.
    if (settings.lows) p = at::where(p < smallestFloatNotBelow(settings.lowsThreshold), real, p);
    return p;
}

at::Tensor correctionImage(const at::Tensor& real, const at::Tensor& protectedReproduction)
{
    at::Tensor r = at::clamp(at::nan_to_num(real), 0.0, kLargestValue);  // a new tensor: real is kept
    r.div_(protectedReproduction);
    // Handles the zeros left in the divisor: 0 / 0 becomes 0, and a positive value over 0 becomes
    // the largest finite float. Where the divisor was replaced by a positive real value within the
    // clamp, the ratio is 1.
    return at::nan_to_num(r);
}

ColourSize colourSize(int regionWidth, int regionHeight, double colorScale)
{
    const float c = static_cast<float>(colorScale);
    ColourSize size;
    size.width = colourSide(c, regionWidth, "width");
    size.height = colourSide(c, regionHeight, "height");
    // Multiplied in 64 bits, as an int would overflow: 30000 x 30000 gives 2700000000 values,
    // above INT_MAX, and is refused.
    const std::int64_t elements = std::int64_t{3} * size.width * size.height;
    if (elements > INT_MAX)
        throw std::length_error("colour matching: the colour size " + std::to_string(size.width) + "x" +
                                std::to_string(size.height) + " holds " + std::to_string(elements) +
                                " values, more than a 32-bit count holds");
    return size;
}

std::unique_ptr<ChannelFill> harmonicChannelFill(const float* mask, ColourSize size)
{
    // The coordinate list lives only until the fill is built; the fill keeps its own copy.
    const dirichlet::Fill::Coords coords = dirichlet::Fill::findCoords<float>(
        mask, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), 1);
    return std::make_unique<HarmonicChannelFill>(coords, size);
}

void fillCorrection(ColourSize size, const FillIO& io, std::ostream* debug, const FillResources& resources)
{
    const std::size_t n = static_cast<std::size_t>(size.pixels());

    if (debug) *debug << "Running the fill algorithm" << std::endl;
    const Clock::time_point start = Clock::now();

    // Each buffer owns its memory at once, so a later allocation that throws releases the earlier
    // ones.
    Buffer channels[3] = {allocateBuffer(resources.memory, n), allocateBuffer(resources.memory, n),
                          allocateBuffer(resources.memory, n)};
    Buffer mask = allocateBuffer(resources.memory, n);
    if (debug) *debug << "Allocated float memory" << std::endl;

    // The pointers must stay valid until both copies below are done; after that only the buffers
    // are used.
    const FillSource source = io.source();
    if (debug) *debug << "Created tensor pointers" << std::endl;

    // Plane k starts at k * n: for a 4 x 2 size, n is 8 and the planes start at 0, 8 and 16.
    for (int k = 0; k < 3; ++k) std::copy_n(source.correction + k * n, n, channels[k].get());
    std::copy_n(source.mask, n, mask.get());
    if (debug) *debug << "Filled the float buffers" << std::endl;

    Clock::time_point t0 = Clock::now();
    // One fill serves all three channels, since they share the mask.
    std::unique_ptr<ChannelFill> fill = resources.channelFill(mask.get(), size);
    if (!fill) throw std::runtime_error("colour matching: no fill was prepared for the colour mask");
    Clock::time_point t1 = Clock::now();
    if (debug) *debug << "    Fill contructor: " << millisecondsBetween(t0, t1) << "ms" << std::endl;

    t0 = Clock::now();
    fill->fill(channels[0].get());
    t1 = Clock::now();
    if (debug) *debug << "    Filling one channel: " << millisecondsBetween(t0, t1) << "ms" << std::endl;
    fill->fill(channels[1].get());
    fill->fill(channels[2].get());
    t1 = Clock::now();
    // Counted from the function's start, so it includes the allocations and copies as well as the
    // fills.
    if (debug) *debug << "    Total fill mask: " << millisecondsBetween(start, t1) << "ms" << std::endl;

    // Asked for only now, so a fill that throws never reaches the destination callback.
    float* out = io.destination();
    if (debug) *debug << "Fill the tensor with the region filled float buffers" << std::endl;
    for (int k = 0; k < 3; ++k) std::copy_n(channels[k].get(), n, out + k * n);
    if (debug) *debug << "Move the tensor to the GPU and scale up to full res" << std::endl;
}

}  // namespace zembrix
