#pragma once

#include "render/ColourCorrection.h"
#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The stage "Error in the color matching neural network process": the network's
// reproduction of the region from the all-zero mask, as colour.result_color, with
// colour.color_image cut back and resized as the reproduction is. Does nothing with
// colour matching off.
StageOutcome runColourNetwork(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                              const Crop& crop, const NetworkInput& input, ColourPass& colour);

// The stage "Error processing the color matching algorithm": the correction image,
// filled inside the matte, multiplied into region.result and kept as
// region.tensor_regionfill. Does nothing with colour matching off. The fill step's buffers
// and fill come from `resources` (by default the heap and the harmonic fill).
StageOutcome runColourAlgorithm(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                                const Crop& crop, const ColourPass& colour, RegionResult& region,
                                const FillResources& resources = {});

}  // namespace zembrix
