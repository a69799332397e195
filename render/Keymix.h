#pragma once

#include "DD/Image/ImagePlane.h"
#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The stage "Error dilating the matte" of the main pass: pass.tensor_mask becomes the
// dilated keymix matte when an amount is above 0 and the matte is used. False when the
// render must end.
bool dilateKeymixMatte(Zembrix& node, MainPass& pass);

// The stage "Error blurring the matte" of the main pass.
bool blurKeymixMatte(Zembrix& node, MainPass& pass);

// The stage "Error in the finishing up stage": composite, output matte, visualisations,
// the flip back, progress 1.0 and the write-out into the plane.
void finishAndWriteOut(Zembrix& node, MainPass& pass, DD::Image::ImagePlane& plane);

}  // namespace zembrix
