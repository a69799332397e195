#pragma once

// What the render reads of the node, copied once at the top of each render call: the
// knobs under their knob names, and the few values the node holds without a knob. The
// defaults are a fresh node's, so that a stage test starts from them.

#include <string>

#include "DD/Image/Channel.h"
#include "DD/Image/ChannelSet.h"

namespace zembrix {

// The `process` knob, in the order of the panel's process names.
enum class ProcessMode : int { FullFrame = 0, SpecifyRegion = 1, MatteBBox = 2, Automatic = 3 };
constexpr int kProcessModeCount = 4;

struct RenderSettings {
    bool debug = false;
    int qvr_debug_patch = -1;
    DD::Image::ChannelSet input_channels{DD::Image::Mask_RGB};
    // A value outside the enumeration (a script can store one) counts as no region mode:
    // the region is the whole box, cropped as any region is.
    ProcessMode process = ProcessMode::Automatic;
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

    // Without a knob: what validation found of the matte input, and the device wish.
    bool matteConnected = false;
    float matteBBox[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool useGpu = true;
    std::string gpuName;
};

}  // namespace zembrix
