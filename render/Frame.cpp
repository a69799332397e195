#include "render/Frame.h"

#include <cstring>
#include <iostream>

#include "render/Matte.h"
#include "render/Region.h"
#include "render/Stage.h"

namespace zembrix {

using namespace DD::Image;

bool allocateFrame(Zembrix& node, MainPass& pass)
{
    const int n = static_cast<int>(pass.chosen.size());
    ChannelSet channels;
    for (Channel c : pass.chosen) channels += c;
    ImagePlane input(pass.box, false, channels, n);
    if (!runStage(node, "Error in the frame allocation step", OomVariant::Yes,
                  [&] { node.input0()->fetchPlane(input); }))
        return false;
    if (node.aborted()) return false;

    bool abortedInside = false;
    bool ok = runStage(node, "Error in the frame allocation step", OomVariant::Yes, [&] {
        const float* pixels = input.readable();
        if (node.aborted()) {
            abortedInside = true;
            return;
        }
        const int64_t H = pass.H, W = pass.W, plane = H * W;
        at::Tensor frame;
        if (n == 3) {
            // Only read before the flip below copies it.
            frame = at::from_blob(const_cast<float*>(pixels), {1, 3, H, W}, at::kFloat);
        } else {
            frame = at::empty({1, 3, H, W}, at::kFloat);
            float* slots = frame.data_ptr<float>();
            for (int k = 0; k < 3; ++k)
                std::memcpy(slots + k * plane, pixels + (k < n ? k : 0) * plane, sizeof(float) * size_t(plane));
        }
        pass.tensor_image = frame.flip({2});
        pass.tensor_image_orig = pass.tensor_image.detach();
    });
    return ok && !abortedInside;
}

bool fetchTopDownMatte(Zembrix& node, const Box& box, at::Tensor& matte)
{
    // The flip and clamp lie between stages; they fail under the matte stage's message.
    return runStage(node, "Error in the matte processing", OomVariant::No, [&] {
        if (node.debug) std::cout << "Got a mask connected" << std::endl;
        Iop* input = dynamic_cast<Iop*>(node.input(1, 0));
        if (!input) throw std::runtime_error("the matte input is gone");
        // The flip makes a tensor of its own, so the clamp can work in place.
        matte = fetchAlignedMatte(*input, box, node.debug).flip({2}).clamp_(0.0, 1.0);
    });
}

bool alignMatte(Zembrix& node, MainPass& pass)
{
    return fetchTopDownMatte(node, pass.box, pass.tensor_mask) && !node.aborted();
}

bool narrowToRegion(Zembrix& node, MainPass& pass)
{
    const bool fullFrame = node.process == 0;
    Region region{0, 0, pass.W, pass.H};
    // Measuring and clamping lie between stages; they fail under the narrowing's message.
    if (!runStage(node, "Error in the sub region narrowing", OomVariant::No, [&] {
            pass.scale = clampedScale(node.process_scale);
            const int length = minLength(pass.scale);
            if (fullFrame) {
                if (node.debug) std::cout << "Using min_length: " << length << std::endl;
                return;
            }
            const RegionKnobs knobs{node.process, node.process_region, node.process_bbox_padding, node.matteBBox};
            const Region absolute = measureProcessRegion(knobs, pass.tensor_mask, true, pass.box);
            if (node.debug) std::cout << "Using min_length: " << length << std::endl;
            region = clampToBox(absolute, Region{pass.box.x(), pass.box.y(), pass.box.r(), pass.box.t()}, length);
        }))
        return false;

    pass.setRegion(region);
    if (fullFrame) return true;

    return runStage(node, "Error in the sub region narrowing", OomVariant::No, [&] {
        const int64_t top = pass.H - pass.region_t;
        pass.tensor_image = pass.tensor_image.narrow(3, pass.region_x, pass.region_width).narrow(2, top, pass.region_height);
        pass.tensor_mask = pass.tensor_mask.narrow(3, pass.region_x, pass.region_width).narrow(2, top, pass.region_height);
        if (node.debug) {
            std::cout << "Process region, cropped down to tensor_image sizes: " << pass.tensor_image.sizes() << std::endl;
            std::cout << "Process region, cropped down to tensor_mask sizes: " << pass.tensor_mask.sizes() << std::endl;
        }
    });
}

}  // namespace zembrix
