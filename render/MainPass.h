#pragma once

// The values one main pass hands from stage to stage, one struct per phase: each stage
// takes the phases it reads as const&, fills the phase it makes (or changes it in place,
// as the padding and the blur do), and takes by && a phase whose tensor it hands on, so
// that the state it held is released once the next one is made from it. Everything here
// belongs to one render call and is released with it.
//
// Tensors are float32 NCHW, batch 1, rows top-down until the composite. Three of them
// change state on the way:
//   the image   Frame (the frame) -> Crop (the region) -> NetworkInput (downscaled,
//               LogC3, padded)
//   the matte   AlignedMatte (the frame) -> CroppedMatte (the region) -> KeymixMatte
//               (dilated and blurred, on the CPU)
//   result      NetworkOutput (LogC3, process size) -> RegionResult (linear, region size,
//               colour-corrected) -> Composite (the whole box, rows bottom-up)

#include <vector>

#include <torch/script.h>

#include "DD/Image/Box.h"
#include "DD/Image/Channel.h"
#include "render/Region.h"

namespace zembrix {

// What the pass starts from; the output-matte layer pass reads it too (box, W, H).
struct PassEntry {
    DD::Image::Box box;  // input 0's box (fx, fy, fr, ft)
    int W = 0;
    int H = 0;
    std::vector<DD::Image::Channel> chosen;  // the first one to three of the plane's channels in input_channels
    bool alphaMatte = false;                 // output_matte is rgba.alpha
    c10::Device device{c10::kCPU};
};

// allocateFrame: input 0's chosen channels, three (fewer repeated), [1, 3, H, W]. The crop
// is a view of it, and the finish composites over it.
struct Frame {
    at::Tensor tensor_image_orig;
};

// alignMatte: the matte input's alpha on input 0's box, [1, 1, H, W] in [0, 1].
struct AlignedMatte {
    at::Tensor tensor_mask;
};

// narrowToRegion: the process region and the image cut to it.
struct Crop {
    int region_x = 0;  // box-relative, rows counted upwards from fy
    int region_y = 0;
    int region_r = 0;
    int region_t = 0;
    int region_width = 0;
    int region_height = 0;
    float scale = 1.0f;       // process_scale clamped to [0.25, 1]
    at::Tensor tensor_image;  // [1, 3, region_height, region_width], a view of the frame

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
};

// narrowToRegion: the aligned matte cut to the region, [1, 1, region_height, region_width];
// the whole matte in full frame.
struct CroppedMatte {
    at::Tensor tensor_mask;
};

// The inpainting network's input at the process size: the size (downscale), the image
// and the hole mask (downscale), both padded to multiples of 8 (padToMultipleOf8).
struct NetworkInput {
    int process_width = 0;
    int process_height = 0;
    bool padded = false;
    at::Tensor tensor_image;  // [1, 3, H8, W8], LogC3, 0 in the padding
    at::Tensor mask_bin;      // [1, 1, H8, W8], 1 in the hole, 0 in the padding
};

// Colour matching's own values; all of them empty with colour matching off.
struct ColourPass {
    at::Tensor tensor_image_real_color;  // [1, 3, region_height, region_width], linear (copyForColour)
    at::Tensor color_mask_src;           // [1, 1, region_height, region_width], the cropped matte (copyForColour)
    at::Tensor zero_mask;                // [1, 1, H8, W8] zeros (padToMultipleOf8)
    // A copy of the network's image, [1, 3, H8, W8], LogC3 (copyColourImage); cut back and
    // resized to [1, 3, region_height, region_width] on the CPU (runColourNetwork).
    at::Tensor color_image;
    // The network's reproduction of the region from the all-zero mask, decoded,
    // [1, 3, region_height, region_width] on the CPU (runColourNetwork).
    at::Tensor result_color;
};

// runInpaintingNetwork: the network's answer in [0, 1], LogC3 on the render's device,
// [1, 3, H8, W8]; a view at the process size after cutBackToProcessSize.
struct NetworkOutput {
    at::Tensor result;
};

// returnToRegion: the answer at the region size, linear, on the CPU,
// [1, 3, region_height, region_width]; colour matching multiplies its correction into it
// (runColourAlgorithm) and keeps the correction for the colour view.
struct RegionResult {
    at::Tensor result;
    at::Tensor tensor_regionfill;  // colour matching only: [1, 3, region_height, region_width]
};

// dilateKeymixMatte: the cropped matte, dilated where asked; blurKeymixMatte blurs it in
// place and leaves it on the CPU.
struct KeymixMatte {
    at::Tensor tensor_mask;
};

// finish: what the write-out puts into the plane, rows bottom-up.
struct Composite {
    at::Tensor result;     // [1, 3, H, W]
    at::Tensor matte_out;  // [1, 1, H, W], with alphaMatte only
};

}  // namespace zembrix
