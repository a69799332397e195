#pragma once

// Writing into the host's output plane. The node asks for whole, unpacked planes over
// input 0's box; these functions check that the plane is that before anything is written,
// so that no copy can reach past the plane's buffer.

#include <ATen/ATen.h>

#include "DD/Image/Box.h"
#include "DD/Image/Channel.h"
#include "DD/Image/ImagePlane.h"

namespace zembrix {

// Throws std::runtime_error, naming the fault, unless the plane covers `box`, is unpacked
// and has a component for every channel of its set.
void requireWholeUnpackedPlane(const DD::Image::ImagePlane& plane, const DD::Image::Box& box);

// Throws std::runtime_error unless the plane has a block for channel c.
void requireChannelBlock(const DD::Image::ImagePlane& plane, DD::Image::Channel c);

// Copies `block` (float32, on the CPU, contiguous, the plane's width x height values, rows
// bottom-up) over the block of channel c of a writable, unpacked plane. Throws, writing
// nothing, when the plane or the block does not fit.
void copyChannelBlock(DD::Image::ImagePlane& plane, DD::Image::Channel c, const at::Tensor& block);

}  // namespace zembrix
