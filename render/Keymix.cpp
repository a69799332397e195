// The keymix matte of the main pass: the region's matte widened and softened.
#include "render/Keymix.h"

#include <ostream>
#include <utility>

#include "render/MatteOps.h"

namespace zembrix {

namespace {

// The keymix matte is needed for the composite, the overlay or the output matte.
bool keymixMatteUsed(const RenderSettings& settings, const PassEntry& entry)
{
    return settings.keymix || settings.keymix_visualize || entry.alphaMatte;
}

}  // namespace

at::Tensor blurMatte(RenderContext& ctx, const at::Tensor& matte, float w, float h)
{
    GaussianKernelCache& kernels = ctx.kernels;
    return blurMatte(
        matte, w, h, [&kernels](int taps, bool horizontal) { return kernels.get(taps, horizontal); }, ctx.debug);
}

StageOutcome dilateKeymixMatte(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                               CroppedMatte&& matte, KeymixMatte& out)
{
    at::Tensor& tensor_mask = matte.tensor_mask;
    if (!anyAbove0(settings.matte_dilation) || !keymixMatteUsed(settings, entry)) {
        out.tensor_mask = std::move(tensor_mask);
        return StageOutcome::Done;
    }
    return runStage(ctx, Stage::Dilation, [&] {
        out.tensor_mask = dilateMatte(tensor_mask.to(at::kCPU), settings.matte_dilation[0], settings.matte_dilation[1]);
        tensor_mask.reset();
        if (ctx.debug) *ctx.debug << "Done dilating the matte" << std::endl;
    });
}

StageOutcome blurKeymixMatte(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                             KeymixMatte& keymix)
{
    at::Tensor& tensor_mask = keymix.tensor_mask;
    const bool blur = anyAbove0(settings.matte_blur) && keymixMatteUsed(settings, entry);
    return runStage(ctx, Stage::Blur, [&] {
        if (blur)
            tensor_mask = blurMatte(ctx, tensor_mask.to(at::kCPU), settings.matte_blur[0], settings.matte_blur[1]);
        // The finish works on the CPU whether or not anything ran here.
        tensor_mask = tensor_mask.to(at::kCPU);
    });
}

}  // namespace zembrix
