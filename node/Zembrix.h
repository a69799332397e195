#pragma once

#include <optional>
#include <string>

#include <torch/script.h>

#include "DD/Image/Channel.h"
#include "DD/Image/ChannelSet.h"
#include "DD/Image/Knobs.h"
#include "DD/Image/PlanarIop.h"
#include "render/GaussianKernelCache.h"
#include "render/Settings.h"

// The inpainting node. Knob values live in plain members under the knob's name. The
// render reads a snapshot of them (renderSettings), the networks and the kernel cache,
// never the node itself.
// Every member function is defined in the plug-in's own files, none in this header: a
// test that reaches a node through this header calls the plug-in's code, never a copy.
class Zembrix : public DD::Image::PlanarIop {
public:
    static const DD::Image::Op::Description d;
    // The menus of the variant and process knobs, each ending with a null entry; the
    // variants come from their table (Variants.h), the modes are zembrix::ProcessMode's.
    static const char* const* const variantNames;
    static const char* const processNames[];

    explicit Zembrix(Node* node);
    ~Zembrix() override;

    void _validate(bool for_real) override;
    void _open() override;
    void knobs(DD::Image::Knob_Callback f) override;
    int knob_changed(DD::Image::Knob* k) override;

    int minimum_inputs() const override;
    int maximum_inputs() const override;
    int split_input(int input) const override;
    const DD::Image::OutputContext& inputContext(int input, int split,
                                                 DD::Image::OutputContext& context) const override;
    const DD::Image::OutputContext* inputUIContext(int input, DD::Image::OutputContext& context) const override;
    const char* node_help() const override;
    const char* input_label(int input, char* buffer) const override;
    const char* Class() const override;
    void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                     DD::Image::RequestOutput& out) const override;
    void renderStripe(DD::Image::ImagePlane& plane) override;
    bool useStripes() const override;
    PackedPreference packedPreference() const override;
    bool renderFullPlanes() const override;

    // Which entry point asks for the device; each prints its own debug lines.
    enum class DeviceCaller { Open, Render };
    // The CPU, or the CUDA device of the index rule. Empty, with the node's error raised,
    // when the override variable names no usable device index.
    std::optional<c10::Device> selectDevice(DeviceCaller caller);

    // The cached, normalised 1-D Gaussian kernel of n taps (n odd, at least 3), shaped
    // [1, 1, 1, n] when horizontal, else [1, 1, n, 1]. Callers never change it in place.
    at::Tensor getCachedGaussianKernel1D(int n, bool horizontal);

    // What the render reads of the node, taken once per render call.
    zembrix::RenderSettings renderSettings() const;

    // Knobs, under their knob names.
    bool debug = false;
    int qvr_debug_patch = -1;
    int variant = 0;
    DD::Image::ChannelSet input_channels{DD::Image::Mask_RGB};
    int process = 3;
    float process_region[4] = {-999999.0f, -999999.0f, -999999.0f, -999999.0f};
    float process_bbox_padding[2] = {100.0f, 100.0f};
    float process_scale = 1.0f;
    bool qvr_upscale = true;
    int qvr_max_size = 400;
    int qvr_overlap = 25;
    int qvr_padding = 4;
    bool keymix = true;
    float matte_dilation[2] = {40.0f, 40.0f};
    float matte_blur[2] = {20.0f, 20.0f};
    bool keymix_visualize = false;
    DD::Image::Channel output_matte = DD::Image::Chan_Black;
    bool output_matte_binary = true;
    bool color_matching = true;
    float color_process_scale = 0.5f;
    float color_dilation[2] = {0.0f, 0.0f};
    bool color_protect_outliers = true;
    float color_protect_outliers_threshold = 2.0f;
    bool color_protect_lows = true;
    float color_protect_lows_threshold = 0.001f;
    bool color_visualize = false;

    // Inputs: what validation found of the matte input.
    bool matteConnected = false;
    float matteBBox[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    // Networks and the device they run on.
    bool useGpu = true;
    int cuda_deviceid = 0;
    bool allowGpuEnvOverride = true;
    std::string gpuName;
    torch::jit::Module model_inpaint;
    torch::jit::Module model_upscale;
    bool inpaintModelLoaded = false;
    bool upscale2xLoaded = false;
    bool upscale4xLoaded = false;
    int upscaleFactor = 2;
    bool movedToDevice = false;

    // The render's cache: the Gaussian kernels the blur reuses from call to call.
    zembrix::GaussianKernelCache gaussianKernels;
};
