#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The stage "Error in the upscaling process": brings the network's answer from the
// process size back to the region size, bilinearly or through the tiled upscaling network
// (not at scale 1), hands it to the CPU and decodes it. Done fills `out` with the result
// [1, 3, region_height, region_width], linear, on the CPU, and empties `answer`; Aborted
// when the host asks after an upscaling patch. Otherwise `out` is left empty.
StageOutcome returnToRegion(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            const Crop& crop, NetworkOutput&& answer, RegionResult& out);

// The stage's first part, unguarded: `result` from the process size to the region size,
// still LogC3 and on the render's device. Throws on failure, leaving `result` as it was;
// Aborted, with `result` as it was, when the host asks after a patch.
StageOutcome upscaleToRegionSize(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                                 const Crop& crop, at::Tensor& result);

}  // namespace zembrix
