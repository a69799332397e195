/*
 * Holds the samples of a box of pixels, interleaved when packed and otherwise one block per
 * component, in memory that several planes can share. Construction allocates nothing: makeWritable
 * supplies zeroed memory or splits off a private copy, and has to run before samples are written.
 */
#include "DD/Image/ImagePlane.h"

#include <new>
#include <stdexcept>

#include "Blocks.h"

namespace DD {
namespace Image {

ImagePlane::ImagePlane(const Box& box, bool packed, const ChannelSet& channels, int nComps)
    : box_(box), packed_(packed), channels_(channels), nComps_(nComps)
{
    if (box.w() < 0 || box.h() < 0 || nComps < 0) throw std::invalid_argument("image plane of negative size");
}

std::size_t ImagePlane::count() const
{
    std::size_t area = 0, n = 0;
    // The products are checked so that a huge box ends in bad_alloc and not in a small,
    // wrapped-around allocation.
    if (__builtin_mul_overflow(static_cast<std::size_t>(box_.w()), static_cast<std::size_t>(box_.h()), &area) ||
        __builtin_mul_overflow(area, static_cast<std::size_t>(nComps_), &n))
        throw std::bad_alloc();
    return n;
}

void ImagePlane::makeWritable()
{
    if (!data_) data_ = blocks::zeros(count());
    else if (data_.use_count() > 1) data_ = blocks::copy(data_.get(), count());
}

bool ImagePlane::isWritable() const { return data_ && data_.use_count() == 1; }

float* ImagePlane::writable() { return data_.get(); }
const float* ImagePlane::readable() const { return data_.get(); }

int ImagePlane::chanNo(Channel c) const
{
    if (!channels_.contains(c)) return -1;
    int slot = 0;
    foreach (z, channels_) {
        if (z == c) return slot;
        ++slot;
    }
    return -1;
}

// For a box of 4 by 3 with 3 components, the column, row and channel strides are 3, 12 and 1 when
// packed, otherwise 1, 4 and 12.
std::ptrdiff_t ImagePlane::colStride() const { return packed_ ? nComps_ : 1; }
std::ptrdiff_t ImagePlane::rowStride() const { return packed_ ? std::ptrdiff_t(box_.w()) * nComps_ : box_.w(); }
std::ptrdiff_t ImagePlane::chanStride() const { return packed_ ? 1 : std::ptrdiff_t(box_.w()) * box_.h(); }

std::size_t ImagePlane::offset(int x, int y, int z) const
{
    if (x < box_.x() || x >= box_.r() || y < box_.y() || y >= box_.t() || z < 0 || z >= nComps_)
        throw std::out_of_range("pixel outside the image plane");
    return static_cast<std::size_t>((x - box_.x()) * colStride() + (y - box_.y()) * rowStride() + z * chanStride());
}

float& ImagePlane::writableAt(int x, int y, int z)
{
    if (!data_) throw std::logic_error("image plane is not writable");
    return data_[offset(x, y, z)];
}

float ImagePlane::at(int x, int y, int z) const
{
    // Without memory the plane reads as zero, even at coordinates that would throw once it has
    // data.
    if (!data_) return 0.0f;
    return data_[offset(x, y, z)];
}

}  // namespace Image
}  // namespace DD
