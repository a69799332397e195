#pragma once

#include "DD/Image/ImagePlane.h"
#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The pass for a plane of the output matte's own layer (other than rgb and rgba): the
// plane is filled from input 0 and the output-matte channel receives the keymix matte.
// pass holds the entry's values (box, W, H, device).
void renderOutputMatteLayer(Zembrix& node, MainPass& pass, DD::Image::ImagePlane& plane);

}  // namespace zembrix
