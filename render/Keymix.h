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

// The stage "Error dilating the matte" of the main pass: pass.tensor_mask becomes the
// dilated keymix matte when an amount is above 0 and the matte is used.
StageOutcome dilateKeymixMatte(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The stage "Error blurring the matte" of the main pass; it leaves pass.tensor_mask on the
// CPU, blurred or not.
StageOutcome blurKeymixMatte(const RenderSettings& settings, RenderContext& ctx, MainPass& pass);

// The stage "Error in the finishing up stage", before the write-out: composite, output
// matte, visualisations and the flip back. A plane that is not the whole, unpacked plane
// over input 0's box fails it before anything is written.
StageOutcome finish(const RenderSettings& settings, RenderContext& ctx, MainPass& pass,
                    const DD::Image::ImagePlane& plane);

// The same stage's write-out: the plane filled from input 0, then the result and the
// output matte over their channels.
StageOutcome writeOut(RenderContext& ctx, const MainPass& pass, DD::Image::ImagePlane& plane);

}  // namespace zembrix
