// Colour matching: the network's reproduction of the region from an empty
// hole mask, and the correction image it gives, filled inside the matte and multiplied
// into the result.
#include "render/ColourMatching.h"

#include <ostream>
#include <stdexcept>
#include <string>

#include "render/LogC3.h"
#include "render/MatteOps.h"
#include "render/Region.h"
#include "render/Resize.h"

namespace zembrix {

StageOutcome runColourNetwork(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                              const Crop& crop, const NetworkInput& input, ColourPass& colour)
{
    if (!settings.color_matching) return StageOutcome::Done;
    return runStage(ctx, Stage::ColourNetwork, [&] {
        at::Tensor image = colour.color_image.to(entry.device);
        const at::Tensor zeroMask = colour.zero_mask.to(entry.device);

        at::Tensor reproduction = ctx.networks.model_inpaint.forward({image, zeroMask}, torch::jit::Kwargs()).toTensor();
        reproduction = at::clamp(reproduction, 0, 1);
        reproduction = decodeLogC3(reproduction);

        if (input.padded) {
            reproduction = reproduction.narrow(3, 0, input.process_width).narrow(2, 0, input.process_height);
            image = image.narrow(3, 0, input.process_width).narrow(2, 0, input.process_height);
        }
        if (crop.scale != 1.0f) {
            reproduction = resizeBilinear(reproduction, crop.region_height, crop.region_width);
            image = resizeBilinear(image, crop.region_height, crop.region_width);
        }
        // The encoded copy, cut back and resized like the reproduction, stands in for a
        // reproduction below 0 (the decoded padding, or a network answer of 0).
        reproduction = at::where(reproduction < 0, image, reproduction);

        at::Tensor reproductionCpu = reproduction.cpu();
        at::Tensor imageCpu = image.cpu();
        colour.result_color = reproductionCpu;
        colour.color_image = imageCpu;
    });
}

StageOutcome runColourAlgorithm(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                                const Crop& crop, const ColourPass& colour, RegionResult& region,
                                const FillResources& resources)
{
    if (!settings.color_matching) return StageOutcome::Done;
    return runStage(ctx, Stage::ColourAlgorithm, [&] {
        std::ostream* debug = ctx.debug;
        const at::Tensor& real = colour.tensor_image_real_color;
        if (debug) {
            *debug << "tensor_image_real_color sizes: " << real.sizes() << std::endl;
            *debug << "result_color sizes: " << colour.result_color.sizes() << std::endl;
        }

        ProtectionSettings protection;
        protection.outliers = settings.color_protect_outliers;
        protection.outliersThreshold = settings.color_protect_outliers_threshold;
        protection.lows = settings.color_protect_lows;
        protection.lowsThreshold = settings.color_protect_lows_threshold;
        at::Tensor correction = correctionImage(real, protectReproduction(real, colour.result_color, protection));

        // The colour size; a NaN scale, or 3N beyond a 32-bit count, fails here, before
        // anything that size is made.
        const double colorScale = clampedColorScale(settings.color_process_scale);
        const float c = static_cast<float>(colorScale);
        const ColourSize size = colourSize(crop.region_width, crop.region_height, colorScale);
        at::Tensor maskSource = colour.color_mask_src;
        if (c != 1.0f) {
            if (debug)
                *debug << "color downsize to: " << static_cast<double>(c) << ", reformat_height: " << size.height
                       << ", reformat_width: " << size.width << std::endl;
            if (size.width < 1 || size.height < 1)
                throw std::length_error("colour matching: the colour size " + std::to_string(size.width) + "x" +
                                        std::to_string(size.height) + " has a side of 0");
            correction = resizeBilinear(correction, size.height, size.width);
            maskSource = resizeBilinear(maskSource, size.height, size.width);
        }

        at::Tensor colourMask = (maskSource > 0).to(at::kFloat).detach();

        const float dilationW = settings.color_dilation[0];
        const float dilationH = settings.color_dilation[1];
        if (dilationW > 0.0f || dilationH > 0.0f)
            colourMask = dilateMatte(colourMask.to(entry.device), dilationW, dilationH).cpu();

        // The fill, at the colour size. The tensors below keep the planes the buffers are
        // copied from, and the one the filled buffers go into, alive for the step.
        at::Tensor planes;
        at::Tensor maskPlane;
        at::Tensor filled;
        const int64_t h = size.height;
        const int64_t w = size.width;
        FillIO io;
        io.source = [&] {
            planes = correction.to(at::kCPU, at::kFloat).contiguous().view({3, h, w});
            maskPlane = colourMask.to(at::kCPU, at::kFloat).contiguous().view({h, w});
            return FillSource{planes.data_ptr<float>(), maskPlane.data_ptr<float>()};
        };
        io.destination = [&] {
            filled = at::empty({3 * h * w}, at::TensorOptions().dtype(at::kFloat).device(at::kCPU));
            return filled.data_ptr<float>();
        };
        fillCorrection(size, io, debug, resources);
        planes = at::Tensor();
        maskPlane = at::Tensor();
        colourMask = at::Tensor();

        filled.set_requires_grad(false);
        filled = filled.view({1, 3, h, w});
        at::Tensor regionFill = resizeBilinear(filled, crop.region_height, crop.region_width);
        region.result.mul_(regionFill);
        region.tensor_regionfill = regionFill;
    });
}

}  // namespace zembrix
