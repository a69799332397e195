#include "render/Region.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zembrix {

namespace {

// A region edge from a float knob value. Values past any real box saturate, so the int
// conversion is always defined and a region typed far outside the frame clamps into it;
// NaN and the infinities name no edge at all, so the region they feed fails.
int edge(float v)
{
    constexpr float kLimit = 1 << 29;
    if (!std::isfinite(v)) throw std::invalid_argument("the process region has an edge of " + std::to_string(v));
    return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

// A padding amount: NaN widens by nothing, as NaN amounts of dilation and blur do.
float amount(float v) { return std::isnan(v) ? 0.0f : v; }

// An edge offset from the box's origin, saturated into the int range, which a box near
// the end of that range would otherwise leave.
int offset(int origin, int e)
{
    const int64_t sum = static_cast<int64_t>(origin) + e;
    return static_cast<int>(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

}  // namespace

float clampedScale(float processScale)
{
    // A NaN gives no size at all: running it at some scale of our choosing would write
    // pixels nobody asked for.
    if (std::isnan(processScale)) throw std::invalid_argument("the process scale is NaN");
    if (processScale < 0.25f) return 0.25f;
    if (processScale > 1.0f) return 1.0f;
    return processScale;
}

int minLength(float scale) { return static_cast<int>(std::ceil(9.0 / static_cast<double>(scale))) + 1; }

Region specifiedRegion(const float processRegion[4])
{
    return {edge(std::floor(processRegion[0])), edge(std::floor(processRegion[1])), edge(std::ceil(processRegion[2])),
            edge(std::ceil(processRegion[3]))};
}

Region matteBoxRegion(const float matteBBox[4], const float padding[2])
{
    const float pw = amount(padding[0]), ph = amount(padding[1]);
    return {edge(std::floor(matteBBox[0] - pw)), edge(std::floor(matteBBox[1] - ph)), edge(std::ceil(matteBBox[2] + pw)),
            edge(std::ceil(matteBBox[3] + ph))};
}

Region automaticRegion(const std::optional<ContentBounds>& content, bool topDown, const Region& mainBox,
                       const float padding[2])
{
    if (!content) return mainBox;
    const int H = mainBox.height();
    const float pw = amount(padding[0]), ph = amount(padding[1]);
    const int b0 = topDown ? H - (content->lastRow + 1) : content->firstRow;
    const int b1 = topDown ? H - content->firstRow : content->lastRow + 1;
    return {offset(mainBox.x, edge(std::floor(static_cast<float>(content->firstCol) - pw))),
            offset(mainBox.y, edge(std::floor(static_cast<float>(b0) - ph))),
            offset(mainBox.x, edge(std::ceil(static_cast<float>(content->lastCol + 1) + pw))),
            offset(mainBox.y, edge(std::ceil(static_cast<float>(b1) + ph)))};
}

namespace {

// One axis of clampToBox: absolute start and end, the box's origin and far edge `size`.
// In 64 bits, since an edge and an origin at opposite ends of the int range differ by
// more than an int holds.
void lengthenAndClamp(int& startEdge, int& endEdge, int origin, int size, int minLength)
{
    int64_t start = static_cast<int64_t>(startEdge) - origin;
    int64_t end = static_cast<int64_t>(endEdge) - origin;
    if (end - start < minLength) {
        end = start + minLength;
        if (end > size && start < size) {
            start = static_cast<int64_t>(size) - minLength;
            end = size;
        }
    }
    startEdge = static_cast<int>(std::clamp<int64_t>(start, 0, std::max(size, 0)));
    endEdge = static_cast<int>(std::clamp<int64_t>(end, 0, std::max(size, 0)));
}

}  // namespace

Region clampToBox(const Region& absolute, const Region& mainBox, int minLength)
{
    Region r = absolute;
    lengthenAndClamp(r.x, r.r, mainBox.x, mainBox.width(), minLength);
    lengthenAndClamp(r.y, r.t, mainBox.y, mainBox.height(), minLength);
    return r;
}

int processSide(int regionSide, float scale)
{
    const float product = static_cast<float>(regionSide) * scale;
    return static_cast<int>(product);
}

int paddingToMultipleOf8(int side)
{
    const int remainder = side - 8 * static_cast<int>(std::trunc(side * 0.125));
    return remainder > 0 ? 8 - remainder : 0;
}

double clampedColorScale(float colorProcessScale)
{
    if (std::isnan(colorProcessScale)) throw std::invalid_argument("the colour process scale is NaN");
    double c = colorProcessScale;
    if (c < 0.2) return 0.2;
    if (colorProcessScale > 1.0f) return 1.0;
    return c;
}

}  // namespace zembrix
