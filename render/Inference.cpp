#include "render/Inference.h"

#include "render/LogC3.h"
#include "render/Region.h"
#include "render/Resize.h"
#include "render/Stage.h"

namespace zembrix {

bool prepareNetworkInputs(Zembrix& node, MainPass& pass)
{
    pass.process_width = processSide(pass.region_width, pass.scale);
    pass.process_height = processSide(pass.region_height, pass.scale);

    at::Tensor mask_small;
    if (!runStage(node, "Error during the color matching allocations", OomVariant::Yes, [&] {
            if (node.color_matching) {
                pass.tensor_image_real_color = pass.tensor_image.clone();
                pass.color_mask_src = pass.tensor_mask.clone();
            }
            mask_small = pass.tensor_mask.detach();
        }))
        return false;

    // The hole mask and the encoding lie between stages; they fail under the
    // downscaling's message.
    if (!runStage(node, "Error in the downscaling process", OomVariant::Yes, [&] {
            if (pass.scale != 1.0f) {
                pass.tensor_image = resizeBilinear(pass.tensor_image, pass.process_height, pass.process_width);
                mask_small = resizeBilinear(mask_small, pass.process_height, pass.process_width);
            }
            // Strict: any value above 0, however small, is a hole pixel.
            pass.mask_bin = (mask_small > 0).to(at::kFloat).detach();
            pass.tensor_image = encodeLogC3(pass.tensor_image);
        }))
        return false;

    if (!runStage(node, "Error in the padding process", OomVariant::No, [&] {
            const int right = paddingToMultipleOf8(pass.process_width);
            const int bottom = paddingToMultipleOf8(pass.process_height);
            pass.padded = right > 0 || bottom > 0;
            if (pass.padded) {
                // 0 in the encoded images, and known pixels in the hole mask.
                pass.tensor_image = padRightBottom(pass.tensor_image, right, bottom);
                pass.mask_bin = padRightBottom(pass.mask_bin, right, bottom);
            }
            if (node.color_matching) pass.zero_mask = at::zeros_like(pass.mask_bin);
        }))
        return false;

    // The colour pass's image is a copy of the region downscaled, encoded and padded as
    // the network's image is, which gives that image's values: so it is copied from the
    // finished image (the network may change its input) instead of being made twice.
    if (!node.color_matching) return true;
    return runStage(node, "Error during the color matching allocations", OomVariant::Yes,
                    [&] { pass.color_image = pass.tensor_image.clone(); });
}

bool runInpaintingNetwork(Zembrix& node, MainPass& pass)
{
    return runStage(node, "Error in the neural network processing", OomVariant::Yes, [&] {
        const at::Tensor image = pass.tensor_image.to(pass.device);
        const at::Tensor mask = pass.mask_bin.to(pass.device);
        pass.result = node.model_inpaint.forward({image, mask}, torch::jit::Kwargs()).toTensor();
        pass.result = at::clamp(pass.result, 0, 1);
    });
}

bool cutBackToProcessSize(Zembrix& node, MainPass& pass)
{
    if (!pass.padded) return true;
    return runStage(node, "Error in the neural network processing", OomVariant::Yes, [&] {
        pass.result = pass.result.narrow(3, 0, pass.process_width).narrow(2, 0, pass.process_height);
    });
}

}  // namespace zembrix
