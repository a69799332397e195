/*
 * Checks the host's output plane and copies one channel's values into it. The two checks only read
 * the plane and throw std::runtime_error when it does not fit. copyChannelBlock repeats the packed
 * and slot checks itself but has no box to compare with, so a caller that depends on the box calls
 * requireWholeUnpackedPlane first.
 */
#include "render/PlaneOutput.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zembrix {

namespace {

std::string boxText(const DD::Image::Box& b)
{
    std::ostringstream o;
    o << "(" << b.x() << ", " << b.y() << ", " << b.r() << ", " << b.t() << ")";
    return o.str();
}

}  // namespace

void requireWholeUnpackedPlane(const DD::Image::ImagePlane& plane, const DD::Image::Box& box)
{
    if (plane.bounds() != box)
        throw std::runtime_error("the output plane covers " + boxText(plane.bounds()) + ", not the box " +
                                 boxText(box));
    if (plane.packed()) throw std::runtime_error("the output plane is packed, not one block per channel");
    // The sign is tested first because the cast would turn a negative count into a huge unsigned
    // one, which would pass.
    if (plane.nComps() < 0 || static_cast<unsigned>(plane.nComps()) < plane.channels().size())
        throw std::runtime_error("the output plane has " + std::to_string(plane.nComps()) + " components for " +
                                 std::to_string(plane.channels().size()) + " channels");
}

void requireChannelBlock(const DD::Image::ImagePlane& plane, DD::Image::Channel c)
{
    const int slot = plane.chanNo(c);
    if (slot < 0 || slot >= plane.nComps())
        throw std::runtime_error(std::string("the output plane has no block for the channel ") +
                                 DD::Image::getName(c));
}

void copyChannelBlock(DD::Image::ImagePlane& plane, DD::Image::Channel c, const at::Tensor& block)
{
    if (plane.packed()) throw std::runtime_error("the output plane is packed, not one block per channel");
    requireChannelBlock(plane, c);
    const int64_t count = static_cast<int64_t>(plane.bounds().w()) * plane.bounds().h();
    TORCH_CHECK(block.scalar_type() == at::kFloat && block.device().is_cpu() && block.is_contiguous(),
                "a plane block must be contiguous float32 on the CPU");
    TORCH_CHECK(block.numel() == count, "a block of ", block.numel(), " values for a plane channel of ", count);
    float* data = plane.writable();
    if (!data) throw std::runtime_error("the output plane is not writable");
    // Channels lie one after another, so slot n starts n * count floats in: on a 4 x 3 plane, slot
    // 2 starts at float 24. The slot is widened before the product, which could otherwise exceed
    // an int.
    std::memcpy(data + static_cast<std::ptrdiff_t>(plane.chanNo(c)) * count, block.data_ptr<float>(),
                static_cast<size_t>(count) * sizeof(float));
}

}  // namespace zembrix
