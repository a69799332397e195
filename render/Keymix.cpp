// The keymix matte of the main pass: the region's matte widened and softened.
#include "render/Keymix.h"

#include <ostream>

#include "render/MatteOps.h"

namespace zembrix {

namespace {

// The keymix matte is needed for the composite, the overlay or the output matte.
bool keymixMatteUsed(const RenderSettings& settings, const MainPass& pass)
{
    return settings.keymix || settings.keymix_visualize || pass.alphaMatte;
}

}  // namespace

at::Tensor blurMatte(RenderContext& ctx, const at::Tensor& matte, float w, float h)
{
    GaussianKernelCache& kernels = ctx.kernels;
    return blurMatte(
        matte, w, h, [&kernels](int taps, bool horizontal) { return kernels.get(taps, horizontal); }, ctx.debug);
}

StageOutcome dilateKeymixMatte(const RenderSettings& settings, RenderContext& ctx, MainPass& pass)
{
    if (!anyAbove0(settings.matte_dilation) || !keymixMatteUsed(settings, pass)) return StageOutcome::Done;
    return runStage(ctx, Stage::Dilation, [&] {
        pass.tensor_mask =
            dilateMatte(pass.tensor_mask.to(at::kCPU), settings.matte_dilation[0], settings.matte_dilation[1]);
        if (ctx.debug) *ctx.debug << "Done dilating the matte" << std::endl;
    });
}

StageOutcome blurKeymixMatte(const RenderSettings& settings, RenderContext& ctx, MainPass& pass)
{
    const bool blur = anyAbove0(settings.matte_blur) && keymixMatteUsed(settings, pass);
    return runStage(ctx, Stage::Blur, [&] {
        if (blur)
            pass.tensor_mask =
                blurMatte(ctx, pass.tensor_mask.to(at::kCPU), settings.matte_blur[0], settings.matte_blur[1]);
        // The finish works on the CPU whether or not anything ran here.
        pass.tensor_mask = pass.tensor_mask.to(at::kCPU);
    });
}

}  // namespace zembrix
