#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The stage "Error in the upscaling process": brings pass.result from the process size
// back to the region size, bilinearly or through the tiled upscaling network (not at
// scale 1), hands it to the CPU and decodes it. Done leaves pass.result
// [1, 3, region_height, region_width], linear, on the CPU; Aborted when the host asks
// after an upscaling patch.
StageOutcome returnToRegion(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The stage's first part, unguarded: pass.result from the process size to the region
// size, still LogC3 and on the render's device. Throws on failure; Aborted when the host
// asks after a patch.
StageOutcome upscaleToRegionSize(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

}  // namespace zembrix
