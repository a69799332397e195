#pragma once

// A node with an image and a matte connected, validated, with a network of the test's
// choosing in place of a loaded one, rendering one plane at a time.

#include <functional>

#include "support/PluginTest.h"
#include "support/TestNetworks.h"

namespace ztest {

class RenderTest : public NodeTest {
protected:
    using PixelFn = std::function<float(DD::Image::Channel, int x, int y)>;

    // Input 0 over `box` with `channels`; each pixel from `pixel` (default: a smooth ramp
    // per channel, so every channel and position differs).
    zhost::ImageSource& image(const DD::Image::Box& box, const DD::Image::ChannelSet& channels = DD::Image::Mask_RGBA,
                              PixelFn pixel = nullptr)
    {
        zhost::ImageSource& src = connect(0, box, channels);
        if (!pixel) pixel = [](DD::Image::Channel c, int x, int y) { return 0.1f * c + 0.003f * x + 0.002f * y; };
        foreach (z, channels)
            src.fill(z, [&](int x, int y) { return pixel(z, x, y); });
        return src;
    }

    // A matte with alpha 1 inside `hole` (absolute coordinates) and 0 elsewhere.
    zhost::ImageSource& matte(const DD::Image::Box& box, const DD::Image::Box& hole)
    {
        zhost::ImageSource& src = connect(1, box, DD::Image::Mask_Alpha);
        src.fill(DD::Image::Chan_Alpha, [&](int x, int y) {
            return x >= hole.x() && x < hole.r() && y >= hole.y() && y < hole.t() ? 1.0f : 0.0f;
        });
        return src;
    }

    // Validates and puts `network` in the inpainting slot (the test's stand-in for open).
    void prepare(torch::jit::Module network = recordingInpaint())
    {
        host->validate();
        node().model_inpaint = network;
        node().inpaintModelLoaded = true;
    }

    // Renders one plane of `channels` over the node's box, as the host asks for it.
    DD::Image::ImagePlane render(const DD::Image::ChannelSet& channels)
    {
        DD::Image::ImagePlane plane(host->iop().info().box(), false, channels, static_cast<int>(channels.size()));
        host->render(plane);
        return plane;
    }

    // Renders with standard output captured.
    std::string renderCapturing(const DD::Image::ChannelSet& channels, DD::Image::ImagePlane* out = nullptr)
    {
        testing::internal::CaptureStdout();
        DD::Image::ImagePlane p = render(channels);
        if (out) *out = p;
        return testing::internal::GetCapturedStdout();
    }

    // Whether the render left the plane as the host handed it: never made writable.
    static bool untouched(const DD::Image::ImagePlane& p) { return p.readable() == nullptr; }

    at::Tensor networkImage() { return node().model_inpaint.attr("image").toTensor(); }
    at::Tensor networkMask() { return node().model_inpaint.attr("mask").toTensor(); }
    int64_t networkCalls() { return node().model_inpaint.attr("calls").toInt(); }
};

}  // namespace ztest
