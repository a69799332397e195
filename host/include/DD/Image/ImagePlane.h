#pragma once

#include <cstddef>
#include <memory>

#include "DD/Image/Box.h"
#include "DD/Image/ChannelSet.h"

namespace DD {
namespace Image {

// A block of float pixels over a box for a set of channels. Rows run bottom-up. Packed
// planes interleave the channels of a pixel; unpacked planes hold one block of
// width x height floats per channel, in channel order. Copies share the pixels until one
// of them is made writable.
class ImagePlane {
public:
    ImagePlane() = default;
    ImagePlane(const Box& box, bool packed, const ChannelSet& channels, int nComps);

    const Box& bounds() const { return box_; }
    const ChannelSet& channels() const { return channels_; }
    int nComps() const { return nComps_; }
    bool packed() const { return packed_; }

    // Gives the plane a buffer of its own (zeros when it had none).
    void makeWritable();
    bool isWritable() const;
    float* writable();
    const float* readable() const;

    // Slot of a channel in the plane, -1 when the plane does not hold it.
    int chanNo(Channel c) const;

    std::ptrdiff_t rowStride() const;
    std::ptrdiff_t colStride() const;
    std::ptrdiff_t chanStride() const;

    // Pixel (x, y) of slot z, in absolute coordinates.
    float& writableAt(int x, int y, int z);
    float at(int x, int y, int z) const;

private:
    std::size_t offset(int x, int y, int z) const;
    std::size_t count() const;

    Box box_{0, 0, 0, 0};
    bool packed_ = false;
    ChannelSet channels_;
    int nComps_ = 0;
    std::shared_ptr<float[]> data_;
};

}  // namespace Image
}  // namespace DD
