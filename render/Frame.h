#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The main pass's first stages.

// Input 0's chosen channels as pass.tensor_image (three channels wrapped, fewer repeated)
// and pass.tensor_image_orig, rows top-down. Aborted when the host asks, after the fetch
// or at the start of the build.
StageOutcome allocateFrame(RenderContext& ctx, MainPass& pass);

// The matte input's alpha on `box` as `matte`, top-down and clamped to [0, 1], under the
// message of `stage` (the matte stage of either pass).
StageOutcome fetchTopDownMatte(RenderContext& ctx, Stage stage, const DD::Image::Box& box, at::Tensor& matte);

// The matte on input 0's box as pass.tensor_mask, top-down and clamped to [0, 1]; Aborted
// when the host asks after it.
StageOutcome alignMatte(RenderContext& ctx, MainPass& pass);

// The process region of the `process` mode, and both tensors cropped to it.
StageOutcome narrowToRegion(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

}  // namespace zembrix
