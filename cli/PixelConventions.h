#pragma once

// How image files and the host see the same pixels: windows and boxes, channel names and
// the sRGB transfer of integer files. Pure functions, no file access.

#include <cstddef>
#include <string>
#include <vector>

#include <Imath/half.h>

namespace zcli {

// A window as image files hold it: origin and size, y measured down from the top.
struct Window {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Window& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// A host box (x, y inclusive; r, t exclusive), y measured up from the bottom of the
// display window and x from its left edge.
struct HostBox {
    int x = 0;
    int y = 0;
    int r = 0;
    int t = 0;
    bool operator==(const HostBox& o) const { return x == o.x && y == o.y && r == o.r && t == o.t; }
};

// The host box of a file's data window within its display window.
HostBox boxFromWindow(const Window& data, const Window& display);
// The inverse: the data window that a host box has within a display window.
Window windowFromBox(const HostBox& box, const Window& display);

// The host's channel for a file's channel name: R, G, B, A -> rgba.red/green/blue/alpha,
// Z -> depth.Z, "layer.R" -> "layer.red" (likewise G, B, A), "layer.name" -> itself,
// a name without a layer -> "other.name". Dots inside a layer path become '_' and blanks
// '_', as the host's channel names take one dot and no blanks.
std::string hostChannelName(const std::string& fileName);
// The file's name for a host channel, the inverse of hostChannelName for every name it
// produces.
std::string fileChannelName(const std::string& hostName);

// The order in which to create the host channels of a file, given their names from
// hostChannelName: layer by layer in order of first appearance, each layer's red, green,
// blue and alpha first, so that a new layer numbers its colours as the host does.
std::vector<std::size_t> channelCreationOrder(const std::vector<std::string>& hostNames);

// True for a channel the sRGB transfer leaves alone: an alpha channel of any layer.
bool isAlphaChannel(const std::string& hostName);

// The sRGB transfer (IEC 61966-2-1) on code values normalised to [0, 1].
double srgbToLinear(double encoded);
double linearToSrgb(double linear);

// Half floats as files hold them, converted as OpenImageIO converts them: to float
// exactly (NaN payloads kept), from float to the nearest half, ties to even, past the
// largest half to infinity.
inline float halfToFloat(Imath::half h) { return static_cast<float>(h); }
inline Imath::half floatToHalf(float f) { return Imath::half(f); }

}  // namespace zcli
