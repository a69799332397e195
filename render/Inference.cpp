#include "render/Inference.h"

#include "render/LogC3.h"
#include "render/Region.h"
#include "render/Resize.h"

namespace zembrix {

StageOutcome copyForColour(const RenderSettings& settings, RenderContext& ctx, MainPass& pass)
{
    pass.process_width = processSide(pass.region_width, pass.scale);
    pass.process_height = processSide(pass.region_height, pass.scale);

    return runStage(ctx, Stage::ColourCopies, [&] {
        if (settings.color_matching) {
            pass.tensor_image_real_color = pass.tensor_image.clone();
            pass.color_mask_src = pass.tensor_mask.clone();
        }
    });
}

StageOutcome downscale(RenderContext& ctx, MainPass& pass)
{
    // The hole mask and the encoding lie between stages; they fail under the
    // downscaling's message.
    return runStage(ctx, Stage::Downscaling, [&] {
        at::Tensor mask_small = pass.tensor_mask.detach();
        if (pass.scale != 1.0f) {
            pass.tensor_image = resizeBilinear(pass.tensor_image, pass.process_height, pass.process_width);
            mask_small = resizeBilinear(mask_small, pass.process_height, pass.process_width);
        }
        // Strict: any value above 0, however small, is a hole pixel.
        pass.mask_bin = (mask_small > 0).to(at::kFloat).detach();
        pass.tensor_image = encodeLogC3(pass.tensor_image);
    });
}

StageOutcome padToMultipleOf8(const RenderSettings& settings, RenderContext& ctx, MainPass& pass)
{
    return runStage(ctx, Stage::Padding, [&] {
        const int right = paddingToMultipleOf8(pass.process_width);
        const int bottom = paddingToMultipleOf8(pass.process_height);
        pass.padded = right > 0 || bottom > 0;
        if (pass.padded) {
            // 0 in the encoded images, and known pixels in the hole mask.
            pass.tensor_image = padRightBottom(pass.tensor_image, right, bottom);
            pass.mask_bin = padRightBottom(pass.mask_bin, right, bottom);
        }
        if (settings.color_matching) pass.zero_mask = at::zeros_like(pass.mask_bin);
    });
}

StageOutcome copyColourImage(const RenderSettings& settings, RenderContext& ctx, MainPass& pass)
{
    // The colour pass's image is a copy of the region downscaled, encoded and padded as
    // the network's image is, which gives that image's values: so it is copied from the
    // finished image (the network may change its input) instead of being made twice.
    if (!settings.color_matching) return StageOutcome::Done;
    return runStage(ctx, Stage::ColourImageCopy, [&] { pass.color_image = pass.tensor_image.clone(); });
}

StageOutcome runInpaintingNetwork(RenderContext& ctx, MainPass& pass)
{
    return runStage(ctx, Stage::NeuralNetwork, [&] {
        const at::Tensor image = pass.tensor_image.to(pass.device);
        const at::Tensor mask = pass.mask_bin.to(pass.device);
        pass.result = ctx.networks.model_inpaint.forward({image, mask}, torch::jit::Kwargs()).toTensor();
        pass.result = at::clamp(pass.result, 0, 1);
    });
}

StageOutcome cutBackToProcessSize(RenderContext& ctx, MainPass& pass)
{
    if (!pass.padded) return StageOutcome::Done;
    return runStage(ctx, Stage::CutBack, [&] {
        pass.result = pass.result.narrow(3, 0, pass.process_width).narrow(2, 0, pass.process_height);
    });
}

}  // namespace zembrix
