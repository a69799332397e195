#pragma once

#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The stage "Error in the upscaling process": brings pass.result from the process size
// back to the region size, bilinearly or through the tiled upscaling network. Skipped at
// scale 1. On success pass.result is [1, 3, region_height, region_width], still LogC3 and
// still on the render device; moving it to the CPU and decoding it is the caller's. False
// when the render must end (a failure, already reported, or an abort, which reports
// nothing).
bool returnToRegionSize(Zembrix& node, MainPass& pass);

}  // namespace zembrix
