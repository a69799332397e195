/*
 * Converts between the top-down windows and channel names of image files and the bottom-up boxes
 * and layer.channel names of the host, and applies the sRGB curve in both directions. The name
 * functions share two parallel tables of colours, where one slot number links a short name to its
 * long one. Names go through hostChannelName first; channelCreationOrder and isAlphaChannel then
 * work on its results, and fileChannelName leads back.
 */
#include "cli/PixelConventions.h"

#include <algorithm>
#include <cmath>

namespace zcli {
namespace {

// Both tables must keep the same order: a slot found in one indexes the other, and
// channelCreationOrder sorts by it.
const char* const kColourShort[] = {"R", "G", "B", "A"};
const char* const kColourLong[] = {"red", "green", "blue", "alpha"};

int colourSlotOfShort(const std::string& s)
{
    for (int i = 0; i < 4; ++i)
        if (s == kColourShort[i]) return i;
    return -1;
}

int colourSlotOfLong(const std::string& s)
{
    for (int i = 0; i < 4; ++i)
        if (s == kColourLong[i]) return i;
    return -1;
}

std::string withUnderscores(std::string s, bool dotsToo)
{
    for (char& c : s)
        if (c == ' ' || c == '\t' || (dotsToo && c == '.')) c = '_';
    return s;
}

}  // namespace

HostBox boxFromWindow(const Window& data, const Window& display)
{
    // With a display of 100x50 at the origin, data at (10, 5) sized 20x10 gives bottom 50 and the
    // box {10, 35, 30, 45}.
    const int bottom = display.y + display.height;  // the display window's lower edge, top-down
    return {data.x - display.x, bottom - (data.y + data.height), data.x - display.x + data.width, bottom - data.y};
}

Window windowFromBox(const HostBox& box, const Window& display)
{
    const int bottom = display.y + display.height;
    return {box.x + display.x, bottom - box.t, box.r - box.x, box.t - box.y};
}

std::string hostChannelName(const std::string& fileName)
{
    const std::string name = withUnderscores(fileName, false);
    // The last dot splits layer from channel, so "a.b.R" becomes "a_b.red".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        // No layer (or an empty part around the dot): one of the standard names, or "other".
        std::string plain = withUnderscores(name, true);
        // An empty name would otherwise yield "other." with no channel part.
        if (plain.empty()) plain = "unnamed";
        int slot = colourSlotOfShort(plain);
        if (slot >= 0) return std::string("rgba.") + kColourLong[slot];
        if (plain == "Z") return "depth.Z";
        return "other." + plain;
    }
    const std::string layer = withUnderscores(name.substr(0, dot), true);
    const std::string channel = name.substr(dot + 1);
    int slot = colourSlotOfShort(channel);
    return layer + "." + (slot >= 0 ? kColourLong[slot] : channel);
}

std::string fileChannelName(const std::string& hostName)
{
    const size_t dot = hostName.find('.');
    if (dot == std::string::npos) return hostName;
    const std::string layer = hostName.substr(0, dot);
    const std::string channel = hostName.substr(dot + 1);
    const int slot = colourSlotOfLong(channel);
    // Only these three layers lose their prefix; "a_b.red" comes back as "a_b.R", its inner dots
    // staying underscores.
    if (layer == "rgba" && slot >= 0) return kColourShort[slot];
    if (layer == "depth" && channel == "Z") return "Z";
    if (layer == "other") return channel;
    return layer + "." + (slot >= 0 ? kColourShort[slot] : channel);
}

std::vector<std::size_t> channelCreationOrder(const std::vector<std::string>& hostNames)
{
    std::vector<std::string> layers;
    struct Key {
        size_t layer;
        int colour;  // 0-3 for red, green, blue, alpha; 4 for the rest
        size_t index;
    };
    std::vector<Key> keys;
    for (size_t i = 0; i < hostNames.size(); ++i) {
        const std::string& n = hostNames[i];
        const size_t dot = n.find('.');
        // Without a dot, substr takes the whole name as the layer, and the channel sorts with the
        // non-colours.
        const std::string layer = n.substr(0, dot);
        const int slot = dot == std::string::npos ? -1 : colourSlotOfLong(n.substr(dot + 1));
        size_t l = static_cast<size_t>(std::find(layers.begin(), layers.end(), layer) - layers.begin());
        if (l == layers.size()) layers.push_back(layer);
        keys.push_back({l, slot >= 0 ? slot : 4, i});
    }
    // Stability keeps channels with equal keys in file order. For rgba.blue, depth.Z, rgba.red the
    // result is 2, 0, 1.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.layer != b.layer ? a.layer < b.layer : a.colour < b.colour;
    });
    std::vector<std::size_t> order;
    for (const Key& k : keys) order.push_back(k.index);
    return order;
}

bool isAlphaChannel(const std::string& hostName)
{
    const size_t dot = hostName.find('.');
    return dot != std::string::npos && hostName.compare(dot + 1, std::string::npos, "alpha") == 0;
}

double srgbToLinear(double encoded)
{
    // Negative values take the linear branch, so pow never gets a negative base.
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

double linearToSrgb(double linear)
{
    return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

}  // namespace zcli
