#pragma once

// The values one main pass hands from stage to stage. Everything here belongs to one
// render call and is released with it.
//
// Three tensors change state as the stages run (rows top-down until the finish):
//   tensor_image  the frame [1, 3, H, W] (allocateFrame), the crop [1, 3, region_height,
//                 region_width] (narrowToRegion), downscaled to the process size and
//                 LogC3-encoded (downscale), padded to multiples of 8: the network's input
//                 (padToMultipleOf8)
//   tensor_mask   the matte [1, 1, H, W] in [0, 1] (alignMatte), cropped with the image,
//                 then the keymix matte on the CPU (dilateKeymixMatte, blurKeymixMatte)
//   result        the network's answer, LogC3 on the device, padded as its input
//                 (runInpaintingNetwork), at the process size (cutBackToProcessSize),
//                 linear at the region size on the CPU (returnToRegion), colour-corrected
//                 (runColourAlgorithm), the composite over the whole box with rows
//                 bottom-up (finish)

#include <vector>

#include <torch/script.h>

#include "DD/Image/Box.h"
#include "DD/Image/Channel.h"
#include "render/Region.h"

namespace zembrix {

struct MainPass {
    // Entry: input 0's box (fx, fy, fr, ft), the chosen channels, the device.
    DD::Image::Box box;
    int W = 0;
    int H = 0;
    std::vector<DD::Image::Channel> chosen;  // the first one to three of the plane's channels in input_channels
    bool alphaMatte = false;                 // output_matte is rgba.alpha
    c10::Device device{c10::kCPU};

    // Frame, matte and region. Tensors are float32 NCHW, batch 1, rows top-down.
    at::Tensor tensor_image;       // frame, crop, network input: see above
    at::Tensor tensor_image_orig;  // [1, 3, H, W], uncropped
    at::Tensor tensor_mask;        // [1, 1, H, W] in [0, 1], after the crop region-sized
    int region_x = 0;              // box-relative, rows counted upwards from fy
    int region_y = 0;
    int region_r = 0;
    int region_t = 0;
    int region_width = 0;
    int region_height = 0;
    float scale = 1.0f;  // process_scale clamped to [0.25, 1]

    // The clamped process region, box-relative, and its sides.
    void setRegion(const Region& r)
    {
        region_x = r.x;
        region_y = r.y;
        region_r = r.r;
        region_t = r.t;
        region_width = r.width();
        region_height = r.height();
    }

    // Inference at the process scale.
    int process_width = 0;
    int process_height = 0;
    bool padded = false;
    at::Tensor mask_bin;                 // [1, 1, H8, W8] hole mask
    at::Tensor result;                   // see above
    at::Tensor color_image;              // colour matching only: [1, 3, H8, W8], LogC3
    at::Tensor tensor_image_real_color;  // colour matching only: [1, 3, region_height, region_width], linear
    at::Tensor color_mask_src;           // colour matching only: [1, 1, region_height, region_width]
    at::Tensor zero_mask;                // colour matching only: [1, 1, H8, W8] zeros

    // Colour matching: the network's reproduction of the region from the all-zero mask,
    // decoded, [1, 3, region_height, region_width] on the CPU (colour network stage).
    at::Tensor result_color;

    // Colour matching: the filled correction image at region size.
    at::Tensor tensor_regionfill;

    // Keymix and finish: tensor_mask becomes the keymix matte in place, and result ends as
    // [1, 3, H, W] with rows bottom-up for the write-out.
    at::Tensor matte_out;  // [1, 1, H, W], rows bottom-up, with alphaMatte only
};

}  // namespace zembrix
