#pragma once

#include "DD/Image/ImagePlane.h"
#include "render/Context.h"
#include "render/Settings.h"

namespace zembrix {

// One output plane of the node: the checks, the device, the command-line log line, the
// dispatch, and the main pass or the output-matte layer pass. Writes the plane or leaves
// it as the host handed it; failures are reported through the stages.
void renderPlane(const RenderSettings& settings, RenderContext& ctx, DD::Image::ImagePlane& plane);

}  // namespace zembrix
