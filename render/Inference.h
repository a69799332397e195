#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The region brought to the process scale, one stage each.

// The process size, and with colour matching on the region-sized copies of the image and
// the matte that colour matching keeps.
StageOutcome copyForColour(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The image and the matte downscaled to the process size (below scale 1), the hole mask
// and the LogC3 encoding of the image.
StageOutcome downscale(RenderContext& ctx, MainPass& pass);

// Both padded to multiples of 8, and with colour matching on the all-zero mask.
StageOutcome padToMultipleOf8(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// With colour matching on, the colour pass's copy of the finished network image.
StageOutcome copyColourImage(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The inpainting network's answer, clamped to [0, 1], on the render's device.
StageOutcome runInpaintingNetwork(RenderContext& ctx, MainPass& pass);

// The answer cut back to the process size (a view).
StageOutcome cutBackToProcessSize(RenderContext& ctx, MainPass& pass);

}  // namespace zembrix
