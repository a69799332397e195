#include "render/Inference.h"

#include "render/LogC3.h"
#include "render/Region.h"
#include "render/Resize.h"

namespace zembrix {

StageOutcome copyForColour(const RenderSettings& settings, RenderContext& ctx, const Crop& crop,
                           const CroppedMatte& matte, ColourPass& colour)
{
    return runStage(ctx, Stage::ColourCopies, [&] {
        if (settings.color_matching) {
            colour.tensor_image_real_color = crop.tensor_image.clone();
            colour.color_mask_src = matte.tensor_mask.clone();
        }
    });
}

StageOutcome downscale(RenderContext& ctx, const Crop& crop, const CroppedMatte& matte, NetworkInput& out)
{
    out.process_width = processSide(crop.region_width, crop.scale);
    out.process_height = processSide(crop.region_height, crop.scale);

    // The hole mask and the encoding lie between stages; they fail under the
    // downscaling's message.
    return runStage(ctx, Stage::Downscaling, [&] {
        at::Tensor tensor_image = crop.tensor_image;
        at::Tensor mask_small = matte.tensor_mask.detach();
        if (crop.scale != 1.0f) {
            tensor_image = resizeBilinear(tensor_image, out.process_height, out.process_width);
            mask_small = resizeBilinear(mask_small, out.process_height, out.process_width);
        }
        // Strict: any value above 0, however small, is a hole pixel.
        out.mask_bin = (mask_small > 0).to(at::kFloat).detach();
        out.tensor_image = encodeLogC3(tensor_image);
    });
}

StageOutcome padToMultipleOf8(const RenderSettings& settings, RenderContext& ctx, NetworkInput& input,
                              ColourPass& colour)
{
    return runStage(ctx, Stage::Padding, [&] {
        const int right = paddingToMultipleOf8(input.process_width);
        const int bottom = paddingToMultipleOf8(input.process_height);
        input.padded = right > 0 || bottom > 0;
        if (input.padded) {
            // 0 in the encoded images, and known pixels in the hole mask.
            input.tensor_image = padRightBottom(input.tensor_image, right, bottom);
            input.mask_bin = padRightBottom(input.mask_bin, right, bottom);
        }
        if (settings.color_matching) colour.zero_mask = at::zeros_like(input.mask_bin);
    });
}

StageOutcome copyColourImage(const RenderSettings& settings, RenderContext& ctx, const NetworkInput& input,
                             ColourPass& colour)
{
    // The colour pass's image is a copy of the region downscaled, encoded and padded as
    // the network's image is, which gives that image's values: so it is copied from the
    // finished image (the network may change its input) instead of being made twice.
    if (!settings.color_matching) return StageOutcome::Done;
    return runStage(ctx, Stage::ColourImageCopy, [&] { colour.color_image = input.tensor_image.clone(); });
}

StageOutcome runInpaintingNetwork(RenderContext& ctx, const PassEntry& entry, const NetworkInput& input,
                                  NetworkOutput& out)
{
    return runStage(ctx, Stage::NeuralNetwork, [&] {
        const at::Tensor image = input.tensor_image.to(entry.device);
        const at::Tensor mask = input.mask_bin.to(entry.device);
        out.result = ctx.networks.model_inpaint.forward({image, mask}, torch::jit::Kwargs()).toTensor();
        out.result = at::clamp(out.result, 0, 1);
    });
}

StageOutcome cutBackToProcessSize(RenderContext& ctx, const NetworkInput& input, NetworkOutput& answer)
{
    if (!input.padded) return StageOutcome::Done;
    return runStage(ctx, Stage::CutBack, [&] {
        answer.result = answer.result.narrow(3, 0, input.process_width).narrow(2, 0, input.process_height);
    });
}

}  // namespace zembrix
