#pragma once

#include <ATen/ATen.h>

#include "DD/Image/ImagePlane.h"
#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// blurMatte with the node's cached kernels, printing the blur's lines when `debug` is on.
// For the passes that blur a matte by matte_blur; the matte must be on the CPU.
at::Tensor blurMatte(Zembrix& node, const at::Tensor& matte, float w, float h);

// The stage "Error dilating the matte" of the main pass: pass.tensor_mask becomes the
// dilated keymix matte when an amount is above 0 and the matte is used. False when the
// render must end.
bool dilateKeymixMatte(Zembrix& node, MainPass& pass);

// The stage "Error blurring the matte" of the main pass; it leaves pass.tensor_mask on the
// CPU, blurred or not.
bool blurKeymixMatte(Zembrix& node, MainPass& pass);

// The stage "Error in the finishing up stage": composite, output matte, visualisations,
// the flip back, progress 1.0 and the write-out into the plane. A plane that is not the
// whole, unpacked plane over input 0's box fails the stage before anything is written.
void finishAndWriteOut(Zembrix& node, MainPass& pass, DD::Image::ImagePlane& plane);

}  // namespace zembrix
