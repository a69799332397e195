#pragma once

#include <ATen/ATen.h>

#include "DD/Image/ImagePlane.h"
#include "render/Context.h"
#include "render/MainPass.h"
#include "render/Settings.h"
#include "render/Stage.h"

namespace zembrix {

// blurMatte with the render's cached kernels and debug stream. For the passes that blur a
// matte by matte_blur; the matte must be on the CPU.
at::Tensor blurMatte(RenderContext& ctx, const at::Tensor& matte, float w, float h);

// The stage "Error dilating the matte" of the main pass: the cropped matte becomes the
// keymix matte, dilated when an amount is above 0 and the matte is used. Done empties
// `matte`; a failure leaves it and `out` as they were.
StageOutcome dilateKeymixMatte(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                               CroppedMatte&& matte, KeymixMatte& out);

// The stage "Error blurring the matte" of the main pass; it leaves the keymix matte on the
// CPU, blurred or not.
StageOutcome blurKeymixMatte(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                             KeymixMatte& keymix);

// The stage "Error in the finishing up stage", before the write-out: composite, output
// matte, visualisations and the flip back. A plane that is not the whole, unpacked plane
// over input 0's box fails it before anything is written. The region's result moves into
// the composite (region.result is emptied); its colour correction is only read.
StageOutcome finish(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry, const Frame& frame,
                    const Crop& crop, RegionResult&& region, const KeymixMatte& keymix,
                    const DD::Image::ImagePlane& plane, Composite& out);

// The same stage's write-out: the plane filled from input 0, then the composite and the
// output matte over their channels.
StageOutcome writeOut(RenderContext& ctx, const PassEntry& entry, const Composite& composite,
                      DD::Image::ImagePlane& plane);

}  // namespace zembrix
