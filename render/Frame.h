#pragma once

#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// The main pass's first stages.

// Input 0's chosen channels over the entry's box as the frame (three channels wrapped,
// fewer repeated), rows top-down. Aborted when the host asks, after the fetch or at the
// start of the build.
StageOutcome allocateFrame(RenderContext& ctx, const PassEntry& entry, Frame& out);

// The matte input's alpha on `box` as `matte`, top-down and clamped to [0, 1], under the
// message of `stage` (the matte stage of either pass).
StageOutcome fetchTopDownMatte(RenderContext& ctx, Stage stage, const DD::Image::Box& box, at::Tensor& matte);

// The matte on input 0's box, top-down and clamped to [0, 1]; Aborted when the host asks
// after it.
StageOutcome alignMatte(RenderContext& ctx, const PassEntry& entry, AlignedMatte& out);

// The process region of the `process` mode, measured on the aligned matte, with the frame
// and the matte cut to it. The matte moves on into `cropped`: the whole matte lives on only
// as long as its cropped view does.
StageOutcome narrowToRegion(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            const Frame& frame, AlignedMatte&& matte, Crop& crop, CroppedMatte& cropped);

}  // namespace zembrix
