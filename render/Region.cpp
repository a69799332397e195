#include "render/Region.h"

#include <algorithm>
#include <cmath>

namespace zembrix {

namespace {

// A region edge from a float knob value: NaN and values past any real box saturate, so
// the int conversion is always defined and later box arithmetic cannot overflow.
int edge(float v)
{
    constexpr float kLimit = 1 << 29;
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

}  // namespace

float clampedScale(float processScale)
{
    if (processScale < 0.25f) return 0.25f;
    if (processScale > 1.0f) return 1.0f;
    // A NaN would make every size undefined; open loads no upscaler for it either, so it
    // runs at full scale.
    if (std::isnan(processScale)) return 1.0f;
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
    const float pw = padding[0], ph = padding[1];
    return {edge(std::floor(matteBBox[0] - pw)), edge(std::floor(matteBBox[1] - ph)), edge(std::ceil(matteBBox[2] + pw)),
            edge(std::ceil(matteBBox[3] + ph))};
}

Region automaticRegion(const std::optional<ContentBounds>& content, bool topDown, const Region& mainBox,
                       const float padding[2])
{
    if (!content) return mainBox;
    const int H = mainBox.height();
    const float pw = padding[0], ph = padding[1];
    const int b0 = topDown ? H - (content->lastRow + 1) : content->firstRow;
    const int b1 = topDown ? H - content->firstRow : content->lastRow + 1;
    return {mainBox.x + edge(std::floor(static_cast<float>(content->firstCol) - pw)),
            mainBox.y + edge(std::floor(static_cast<float>(b0) - ph)),
            mainBox.x + edge(std::ceil(static_cast<float>(content->lastCol + 1) + pw)),
            mainBox.y + edge(std::ceil(static_cast<float>(b1) + ph))};
}

namespace {

// One axis of clampToBox: start and end relative to the box, far edge `size`.
void lengthenAndClamp(int& start, int& end, int size, int minLength)
{
    if (end - start < minLength) {
        end = start + minLength;
        if (end > size && start < size) {
            start = size - minLength;
            end = size;
        }
    }
    start = std::clamp(start, 0, std::max(size, 0));
    end = std::clamp(end, 0, std::max(size, 0));
}

}  // namespace

Region clampToBox(const Region& absolute, const Region& mainBox, int minLength)
{
    Region r{absolute.x - mainBox.x, absolute.y - mainBox.y, absolute.r - mainBox.x, absolute.t - mainBox.y};
    lengthenAndClamp(r.x, r.r, mainBox.width(), minLength);
    lengthenAndClamp(r.y, r.t, mainBox.height(), minLength);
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
    double c = colorProcessScale;
    if (c < 0.2) return 0.2;
    if (colorProcessScale > 1.0f || std::isnan(c)) return 1.0;  // NaN: no size would be defined
    return c;
}

}  // namespace zembrix
