#pragma once

#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The stage "Error in the upscaling process": brings pass.result from the process size
// back to the region size, bilinearly or through the tiled upscaling network. Skipped at
// scale 1. False when the render must end (a failure, reported, or an abort).
bool returnToRegionSize(Zembrix& node, MainPass& pass);

}  // namespace zembrix
