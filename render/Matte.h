#pragma once

// The matte's way onto input 0's box and the process region each mode asks for; shared
// by the main pass and the output-matte layer pass.

#include <optional>

#include <ATen/ATen.h>

#include "DD/Image/Box.h"
#include "DD/Image/Iop.h"
#include "render/Region.h"

namespace zembrix {

// The matte input's alpha as [1, 1, H, W] over the main box exactly, rows bottom-up as
// the host has them: padded with 0 where the matte's box does not reach, cut where it
// reaches past. Holds for any pair of boxes.
at::Tensor fetchAlignedMatte(DD::Image::Iop& matte, const DD::Image::Box& main, bool debug);

// The rows and columns of m ([1, 1, rows, columns]) that hold a value above 0.
std::optional<ContentBounds> matteContentBounds(const at::Tensor& m);

// What the process knobs say the region is, in absolute coordinates, for "Specify
// region" (1), "Matte input's bbox" (2) and "Automatic" (3, measured on `matte`, a
// matte on the main box whose rows run top-down or bottom-up). "Full frame" (0) and
// any other mode give the main box.
struct RegionKnobs {
    int process;
    const float* process_region;        // x, y, r, t
    const float* process_bbox_padding;  // w, h
    const float* matteBBox;             // x, y, r, t
};
Region measureProcessRegion(const RegionKnobs& knobs, const at::Tensor& matte, bool topDown,
                            const DD::Image::Box& main);

}  // namespace zembrix
