#pragma once

#include "render/ColourCorrection.h"
#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The stage "Error in the color matching neural network process": the network's
// reproduction of the region from the all-zero mask, as pass.result_color. Does nothing
// with colour matching off.
StageOutcome runColourNetwork(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The stage "Error processing the color matching algorithm": the correction image,
// filled inside the matte, multiplied into pass.result and kept as
// pass.tensor_regionfill. Does nothing with colour matching off. The fill step's buffers
// and fill come from `resources` (by default the heap and the harmonic fill).
StageOutcome runColourAlgorithm(const RenderSettings& settings, RenderContext& ctx, MainPass& pass,
                                const FillResources& resources = {});

}  // namespace zembrix
