// The keymix matte of the main pass: the region's matte widened and softened.
#include "render/Keymix.h"

#include <iostream>

#include "render/MatteOps.h"
#include "render/Stage.h"

namespace zembrix {

namespace {

// The keymix matte is needed for the composite, the overlay or the output matte.
bool keymixMatteUsed(const Zembrix& node, const MainPass& pass)
{
    return node.keymix || node.keymix_visualize || pass.alphaMatte;
}

}  // namespace

at::Tensor blurMatte(Zembrix& node, const at::Tensor& matte, float w, float h)
{
    return blurMatte(
        matte, w, h, [&node](int taps, bool horizontal) { return node.getCachedGaussianKernel1D(taps, horizontal); },
        node.debug ? &std::cout : nullptr);
}

bool dilateKeymixMatte(Zembrix& node, MainPass& pass)
{
    if (!anyAbove0(node.matte_dilation) || !keymixMatteUsed(node, pass)) return true;
    return runStage(node, "Error dilating the matte", OomVariant::No, [&] {
        pass.tensor_mask = dilateMatte(pass.tensor_mask.to(at::kCPU), node.matte_dilation[0], node.matte_dilation[1]);
        if (node.debug) std::cout << "Done dilating the matte" << std::endl;
    });
}

bool blurKeymixMatte(Zembrix& node, MainPass& pass)
{
    const bool blur = anyAbove0(node.matte_blur) && keymixMatteUsed(node, pass);
    return runStage(node, "Error blurring the matte", OomVariant::No, [&] {
        if (blur)
            pass.tensor_mask = blurMatte(node, pass.tensor_mask.to(at::kCPU), node.matte_blur[0], node.matte_blur[1]);
        // The finish works on the CPU whether or not anything ran here.
        pass.tensor_mask = pass.tensor_mask.to(at::kCPU);
    });
}

}  // namespace zembrix
