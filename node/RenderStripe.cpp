// The bridge from the host's render call to the render pipeline: a snapshot of the knobs,
// the node's networks and kernel cache, and the node's services behind a narrow interface.
#include <algorithm>
#include <iostream>
#include <iterator>

#include "node/Zembrix.h"
#include "render/Render.h"

namespace {

// Lets the render pipeline reach the node through the RenderHost interface alone. It holds a plain
// reference and owns nothing, so it must not outlive the node; renderStripe() makes one on the
// stack for each call.
class NodeRenderHost final : public zembrix::RenderHost {
public:
    explicit NodeRenderHost(Zembrix& node) : node_(node) {}
    DD::Image::Iop* image() override { return node_.input(0) ? node_.input0() : nullptr; }
    // The result is null both when no matte is connected and when the connected operator is not an
    // image.
    DD::Image::Iop* matte() override { return dynamic_cast<DD::Image::Iop*>(node_.input(1, 0)); }
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    void error(const std::string& message) override { node_.error("%s", message.c_str()); }
    bool aborted() override { return node_.aborted(); }
    void progress(double fraction) override { node_.progressFraction(fraction); }
    // Applies the same rule as open does, and is empty when the index override is invalid, which
    // selectDevice() has by then reported.
    std::optional<c10::Device> device() override { return node_.selectDevice(Zembrix::DeviceCaller::Render); }
    std::string nodeName() override { return node_.node_name(); }

private:
    Zembrix& node_;
};

// Taking both arrays by reference keeps their lengths in the type, so a pair of different sizes
// doesn't compile.
template <std::size_t N>
void copyInto(float (&to)[N], const float (&from)[N])
{
    std::copy(std::begin(from), std::end(from), std::begin(to));
}

}  // namespace

// A new knob that the render should obey needs a line here, since the pipeline gets its settings
// from this copy.
zembrix::RenderSettings Zembrix::renderSettings() const
{
    zembrix::RenderSettings s;
    s.debug = debug;
    s.qvr_debug_patch = qvr_debug_patch;
    s.input_channels = input_channels;
    s.process = static_cast<zembrix::ProcessMode>(process);
    copyInto(s.process_region, process_region);
    copyInto(s.process_bbox_padding, process_bbox_padding);
    s.process_scale = process_scale;
    s.qvr_upscale = qvr_upscale;
    s.qvr_max_size = qvr_max_size;
    s.qvr_overlap = qvr_overlap;
    s.qvr_padding = qvr_padding;
    s.keymix = keymix;
    copyInto(s.matte_dilation, matte_dilation);
    copyInto(s.matte_blur, matte_blur);
    s.keymix_visualize = keymix_visualize;
    s.output_matte = output_matte;
    s.output_matte_binary = output_matte_binary;
    s.color_matching = color_matching;
    s.color_process_scale = color_process_scale;
    copyInto(s.color_dilation, color_dilation);
    s.color_protect_outliers = color_protect_outliers;
    s.color_protect_outliers_threshold = color_protect_outliers_threshold;
    s.color_protect_lows = color_protect_lows;
    s.color_protect_lows_threshold = color_protect_lows_threshold;
    s.color_visualize = color_visualize;
    s.matteConnected = matteConnected;
    copyInto(s.matteBBox, matteBBox);
    s.useGpu = useGpu;
    s.gpuName = gpuName;
    return s;
}

// Uses the same cache that renderStripe() hands to the pipeline.
at::Tensor Zembrix::getCachedGaussianKernel1D(int n, bool horizontal) { return gaussianKernels.get(n, horizontal); }

void Zembrix::renderStripe(DD::Image::ImagePlane& plane)
{
    const zembrix::RenderSettings settings = renderSettings();
    NodeRenderHost host(*this);
    // These are the networks as _open left them, and the factor, 2 or 4, belongs to the network in
    // the single upscaler slot.
    zembrix::Networks networks{model_inpaint, model_upscale, upscaleFactor};
    // A null stream stands for debug output switched off. The context is built from the locals
    // above it, which stay alive until renderPlane() returns.
    zembrix::RenderContext ctx{host, settings.debug ? &std::cout : nullptr, networks, gaussianKernels};
    zembrix::renderPlane(settings, ctx, plane);
}
