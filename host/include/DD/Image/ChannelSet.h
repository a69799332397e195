#pragma once

#include <bitset>
#include <ostream>

#include "DD/Image/Channel.h"

namespace DD {
namespace Image {

enum ChannelSetInit : unsigned {
    Mask_None = 0,
    Mask_Red = 1u << 0,
    Mask_Green = 1u << 1,
    Mask_Blue = 1u << 2,
    Mask_Alpha = 1u << 3,
    Mask_Z = 1u << 4,
    Mask_RGB = Mask_Red | Mask_Green | Mask_Blue,
    Mask_RGBA = Mask_RGB | Mask_Alpha,
    Mask_All = 0xffffffffu
};

// A set of channels, iterated in channel order. The "all" set holds every channel that
// exists now or is created later.
class ChannelSet {
public:
    ChannelSet() = default;
    ChannelSet(ChannelSetInit mask);  // NOLINT(google-explicit-constructor): NDK usage
    ChannelSet(Channel c);            // NOLINT(google-explicit-constructor)

    bool all() const { return all_; }
    bool empty() const;
    unsigned size() const;
    bool contains(Channel c) const;
    bool contains(const ChannelSet& other) const;

    Channel first() const;
    Channel next(Channel after) const;  // Chan_Black past the last
    Channel last() const;

    void clear();
    void insert(Channel c) { *this += c; }
    void erase(Channel c) { *this -= c; }

    ChannelSet& operator+=(Channel c);
    ChannelSet& operator+=(const ChannelSet& s);
    ChannelSet& operator-=(Channel c);
    ChannelSet& operator-=(const ChannelSet& s);
    ChannelSet& operator&=(const ChannelSet& s);
    ChannelSet operator+(const ChannelSet& s) const { ChannelSet r(*this); r += s; return r; }
    ChannelSet operator&(const ChannelSet& s) const { ChannelSet r(*this); r &= s; return r; }

    bool operator==(const ChannelSet& s) const;
    bool operator!=(const ChannelSet& s) const { return !(*this == s); }

private:
    void materialise();  // turns "all" into the explicit set of existing channels

    std::bitset<Chan_Last + 1> bits_;
    bool all_ = false;
};

// "none" when empty, "all" for the all set, "rgb" and "rgba" for those sets, a layer's
// name when the set is exactly that layer, a channel's name for a single channel, else
// the channels' names separated by blanks.
std::ostream& operator<<(std::ostream& o, const ChannelSet& s);

}  // namespace Image
}  // namespace DD

// Iterates a channel set in channel order, as the NDK's macro does.
#define foreach(CHAN, SET) \
    for (::DD::Image::Channel CHAN = (SET).first(); CHAN != ::DD::Image::Chan_Black; CHAN = (SET).next(CHAN))
