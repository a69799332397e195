#pragma once

#include "DD/Image/ImagePlane.h"
#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"

namespace zembrix {

// The pass for a plane of the output matte's own layer (other than rgb and rgba): the
// plane is filled from input 0 and the output-matte channel receives the keymix matte.
// It reads the entry's box, W and H.
void renderOutputMatteLayer(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            DD::Image::ImagePlane& plane);

}  // namespace zembrix
