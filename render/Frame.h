#pragma once

#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The main pass's first stages. Each returns false when the render must end: a failure
// (reported through the stage convention) or an abort (silent).

// Input 0's chosen channels as pass.tensor_image (three channels wrapped, fewer repeated)
// and pass.tensor_image_orig, rows top-down.
bool allocateFrame(Zembrix& node, MainPass& pass);

// The matte input's alpha on `box` as `matte`, top-down and clamped to [0, 1], under the
// stage "Error in the matte processing". False when it failed.
bool fetchTopDownMatte(Zembrix& node, const DD::Image::Box& box, at::Tensor& matte);

// The matte on input 0's box as pass.tensor_mask, top-down and clamped to [0, 1].
bool alignMatte(Zembrix& node, MainPass& pass);

// The process region of the `process` mode, and both tensors cropped to it.
bool narrowToRegion(Zembrix& node, MainPass& pass);

}  // namespace zembrix
