#pragma once

// Process-region arithmetic: plain integers and floats, no tensors, no host.

#include <optional>

namespace zembrix {

// Edges x, y (inclusive) and r, t (exclusive), y counted upwards as in the host's boxes.
struct Region {
    int x, y, r, t;
    int width() const { return r - x; }
    int height() const { return t - y; }
    bool operator==(const Region& o) const { return x == o.x && y == o.y && r == o.r && t == o.t; }
};

// The rows and columns of a matte that hold a value above 0, as tensor indices.
struct ContentBounds {
    int firstRow, lastRow, firstCol, lastCol;
};

// process_scale limited to [0.25, 1] (infinities included); NaN throws
// std::invalid_argument.
float clampedScale(float processScale);

// The shortest side a region may have before the clamp: ceil(9 / scale) + 1.
int minLength(float scale);

// The region of each mode. Edges far outside any box saturate at +-2^29; an edge that is
// NaN or infinite throws std::invalid_argument. A NaN padding widens by nothing.

// "Specify region": the typed box, floored and ceiled in single precision.
Region specifiedRegion(const float processRegion[4]);

// "Matte input's bbox": the matte input's box widened by the padding.
Region matteBoxRegion(const float matteBBox[4], const float padding[2]);

// "Automatic": the content's bounds widened by the padding, in absolute coordinates of
// the main box (fx, fy) of height H. No content gives the whole box.
Region automaticRegion(const std::optional<ContentBounds>& content, bool topDown, const Region& mainBox,
                       const float padding[2]);

// From absolute edges to box-relative ones: shifted by the box's origin, each side
// lengthened to at least minLength and each edge clamped into [0, W] or [0, H]. A side
// that starts inside the box and that the lengthening carries past the far edge becomes
// the window of minLength that ends there, so a small region near the edge never grows
// to the whole frame.
Region clampToBox(const Region& absolute, const Region& mainBox, int minLength);

// The size at which the network runs: the region's side times the scale in single
// precision, truncated.
int processSide(int regionSide, float scale);

// Columns (or rows) the padding to a multiple of 8 adds.
int paddingToMultipleOf8(int side);

// color_process_scale limited to [0.2, 1] (infinities included); NaN throws
// std::invalid_argument.
double clampedColorScale(float colorProcessScale);

}  // namespace zembrix
