#pragma once

// The matte's way onto input 0's box and the process region each mode asks for; shared
// by the main pass and the output-matte layer pass.

#include <iosfwd>
#include <optional>

#include <ATen/ATen.h>

#include "DD/Image/Box.h"
#include "DD/Image/Iop.h"
#include "render/Region.h"
#include "render/Settings.h"

namespace zembrix {

// The matte input's alpha as [1, 1, H, W] over the main box exactly, rows bottom-up as
// the host has them: padded with 0 where the matte's box does not reach, cut where it
// reaches past. Holds for any pair of boxes. With `debug` set, its diagnostic lines go there.
at::Tensor fetchAlignedMatte(DD::Image::Iop& matte, const DD::Image::Box& main, std::ostream* debug);

// The rows and columns of m ([1, 1, rows, columns]) that hold a value above 0.
std::optional<ContentBounds> matteContentBounds(const at::Tensor& m);

// What the process knobs say the region is, in absolute coordinates, for "Specify
// region", "Matte input's bbox" and "Automatic" (measured on `matte`, a matte on the
// main box whose rows run top-down or bottom-up). "Full frame" and any other mode give
// the main box.
Region measureProcessRegion(const RenderSettings& settings, const at::Tensor& matte, bool topDown,
                            const DD::Image::Box& main);

}  // namespace zembrix
