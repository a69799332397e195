#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The region brought to the process scale, one stage each.

// With colour matching on, the region-sized copies of the image and the matte that colour
// matching keeps.
StageOutcome copyForColour(const RenderSettings& settings, RenderContext& ctx, const Crop& crop,
                           const CroppedMatte& matte, ColourPass& colour);

// The process size, the image and the matte downscaled to it (below scale 1), the hole
// mask and the LogC3 encoding of the image.
StageOutcome downscale(RenderContext& ctx, const Crop& crop, const CroppedMatte& matte, NetworkInput& out);

// The image and the hole mask padded to multiples of 8, and with colour matching on the
// colour pass's all-zero mask.
StageOutcome padToMultipleOf8(const RenderSettings& settings, RenderContext& ctx, NetworkInput& input,
                              ColourPass& colour);

// With colour matching on, the colour pass's copy of the finished network image.
StageOutcome copyColourImage(const RenderSettings& settings, RenderContext& ctx, const NetworkInput& input,
                             ColourPass& colour);

// The inpainting network's answer, clamped to [0, 1], on the render's device.
StageOutcome runInpaintingNetwork(RenderContext& ctx, const PassEntry& entry, const NetworkInput& input,
                                  NetworkOutput& out);

// The answer cut back to the process size (a view).
StageOutcome cutBackToProcessSize(RenderContext& ctx, const NetworkInput& input, NetworkOutput& answer);

}  // namespace zembrix
