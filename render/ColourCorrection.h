#pragma once

// The numerical pieces of colour matching, as functions of their inputs: the
// protections and the division that make the correction image, the colour size, and the
// fill step over plain float buffers. No node, no host.

#include <functional>
#include <iosfwd>
#include <memory>
#include <memory_resource>

#include <ATen/ATen.h>

namespace zembrix {

// ---------------------------------------------------------------------------------------
// The correction image

struct ProtectionSettings {
    bool outliers = true;            // color_protect_outliers
    double outliersThreshold = 2.0;  // color_protect_outliers_threshold
    bool lows = true;                // color_protect_lows
    double lowsThreshold = 0.001;    // color_protect_lows_threshold
};

// The reproduction P after the outlier protection
// (P = where(R / P > t, R, P), only with `outliers`), nan_to_num and the clamp to
// [0, 1000000] (always), and the low-value protection (P = where(P < t, R, P), only with
// `lows`). R is read as it comes in, never changed. The thresholds are compared in double
// precision: exactly, for any double. Returns a new tensor.
at::Tensor protectReproduction(const at::Tensor& real, const at::Tensor& reproduction,
                               const ProtectionSettings& settings);

// The correction image: nan_to_num(clamp(nan_to_num(R), 0, 1000000) / P), with P as protectReproduction
// leaves it. Returns a new tensor; R is not changed.
at::Tensor correctionImage(const at::Tensor& real, const at::Tensor& protectedReproduction);

// ---------------------------------------------------------------------------------------
// The colour size

struct ColourSize {
    int width = 0;                                 // reformat_width
    int height = 0;                                // reformat_height
    int pixels() const { return width * height; }  // N; 3N fits an int by construction
};

// reformat_width = trunc(c * region_width) and reformat_height = trunc(c * region_height),
// with c = float(colorScale) and each product formed in single precision with the side
// converted to float. Sides of 0 are returned as they are (the stage refuses them).
// Throws std::length_error when a side is negative or not an int, or when 3N (three
// channels of N = width * height floats) does not fit a signed 32-bit integer: the data
// model's counts are 32-bit, and such a size would overflow them.
ColourSize colourSize(int regionWidth, int regionHeight, double colorScale);

// ---------------------------------------------------------------------------------------
// The fill step over plain buffers

// One harmonic fill prepared for one mask: fills a channel buffer of the colour size
// (stride 1) in place inside the mask.
class ChannelFill {
public:
    virtual ~ChannelFill() = default;
    virtual void fill(float* channel) = 0;
};

// Prepares a ChannelFill for a mask buffer of `size` (N floats, non-zero = masked).
using ChannelFillFactory = std::function<std::unique_ptr<ChannelFill>(const float* mask, ColourSize size)>;

// The harmonic fill: dirichlet::Fill::findCoords<float>(mask, w, h, 1), one
// dirichlet::Fill(coordinates, w, h, false) built from them (the coordinate list is
// released as soon as it is built), and operator()(channel, 1) per channel with its
// solution discarded.
std::unique_ptr<ChannelFill> harmonicChannelFill(const float* mask, ColourSize size);

// Where the fill step takes its four buffers and its fill from. The defaults are the heap
// and the harmonic fill; tests put a counting resource or a failing fill in their place.
struct FillResources {
    std::pmr::memory_resource* memory = std::pmr::new_delete_resource();
    ChannelFillFactory channelFill = harmonicChannelFill;
};

// What the fill step reads: the correction's three planes one after another (3N floats,
// channel-planar, rows top-down) and the colour mask (N floats).
struct FillSource {
    const float* correction = nullptr;
    const float* mask = nullptr;
};

// The tensor side of the fill step, called back at its place in the stage's order:
// `source` after the buffers are allocated, `destination` after the fill, for
// the 3N floats the filled buffers are copied into.
struct FillIO {
    std::function<FillSource()> source;
    std::function<float*()> destination;
};

// The fill step without the tensors: allocates three channel buffers and one mask buffer
// of N floats each (in that order), copies each plane in with one block copy, prepares one
// fill for the mask, fills channels 0, 1 and 2, and copies the three buffers out one after
// another. With `debug`, prints the fill's diagnostic lines with their millisecond
// timings (system clock). The buffers and the fill are released on every way out,
// exceptions included.
void fillCorrection(ColourSize size, const FillIO& io, std::ostream* debug, const FillResources& resources = {});

}  // namespace zembrix
