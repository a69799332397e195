/*
 * Implements a set of channels as one bit per channel number, plus a flag, all_, that means every
 * channel registered at the time of asking. The flag survives unions, while removing channels, or
 * intersecting with an explicit set, first turns it into bits through materialise. Iteration goes
 * through first and next, with Chan_Black as the end mark, so bit 0 is kept clear. The code here
 * leaves the bits empty while the flag is set.
 */
#include "DD/Image/ChannelSet.h"

#include <string>

#include "ChannelRegistry.h"

namespace DD {
namespace Image {

ChannelSet::ChannelSet(ChannelSetInit mask)
{
    if (mask == Mask_All) {
        all_ = true;
        return;
    }
    // Mask bit i stands for channel i + 1, so a mask of 5 sets channels 1 and 3.
    for (int i = 0; i < 5; ++i)
        if (mask & (1u << i)) bits_.set(static_cast<size_t>(i + 1));
}

ChannelSet::ChannelSet(Channel c)
{
    if (c > Chan_Black && c <= Chan_Last) bits_.set(static_cast<size_t>(c));
}

// Freezes "all" into the channels that exist now; one registered later is not in the set.
void ChannelSet::materialise()
{
    if (!all_) return;
    all_ = false;
    int n = registry::channelCount();
    for (int i = 1; i < n; ++i) bits_.set(static_cast<size_t>(i));
}

bool ChannelSet::empty() const { return !all_ && bits_.none(); }

unsigned ChannelSet::size() const
{
    if (all_) return static_cast<unsigned>(registry::channelCount() - 1);
    return static_cast<unsigned>(bits_.count());
}

bool ChannelSet::contains(Channel c) const
{
    if (c <= Chan_Black || c > Chan_Last) return false;
    // Even the full set holds only registered channels: with a table of six entries, channel 6 is
    // not in it.
    if (all_) return c < registry::channelCount();
    return bits_.test(static_cast<size_t>(c));
}

// An empty other set is contained in any set.
bool ChannelSet::contains(const ChannelSet& other) const
{
    foreach (z, other)
        if (!contains(z)) return false;
    return true;
}

Channel ChannelSet::first() const { return next(Chan_Black); }

Channel ChannelSet::next(Channel after) const
{
    // The end is read again on each call, so a walk over "all" also reaches channels registered
    // during it.
    int end = all_ ? registry::channelCount() : Chan_Last + 1;
    for (int i = static_cast<int>(after) + 1; i < end; ++i)
        if (all_ || bits_.test(static_cast<size_t>(i))) return static_cast<Channel>(i);
    return Chan_Black;
}

Channel ChannelSet::last() const
{
    Channel result = Chan_Black;
    foreach (z, *this)
        result = z;
    return result;
}

void ChannelSet::clear()
{
    bits_.reset();
    all_ = false;
}

ChannelSet& ChannelSet::operator+=(Channel c)
{
    if (!all_ && c > Chan_Black && c <= Chan_Last) bits_.set(static_cast<size_t>(c));
    return *this;
}

ChannelSet& ChannelSet::operator+=(const ChannelSet& s)
{
    if (s.all_) {
        // clear also drops the flag, so it has to run before the flag is set.
        clear();
        all_ = true;
    } else if (!all_) {
        bits_ |= s.bits_;
    }
    return *this;
}

ChannelSet& ChannelSet::operator-=(Channel c)
{
    // The flag cannot express "all but one", so it becomes bits even if c turns out to be
    // Chan_Black.
    materialise();
    if (c > Chan_Black && c <= Chan_Last) bits_.reset(static_cast<size_t>(c));
    return *this;
}

ChannelSet& ChannelSet::operator-=(const ChannelSet& s)
{
    materialise();
    // s is const, so its flag is expanded in a copy.
    ChannelSet other(s);
    other.materialise();
    bits_ &= ~other.bits_;
    return *this;
}

ChannelSet& ChannelSet::operator&=(const ChannelSet& s)
{
    // Has to come first: the bits of a full set are empty, and intersecting with them would clear
    // this one.
    if (s.all_) return *this;
    if (all_) {
        materialise();
    }
    bits_ &= s.bits_;
    return *this;
}

bool ChannelSet::operator==(const ChannelSet& s) const
{
    if (all_ && s.all_) return true;
    // Works on copies so that both operands keep their flags. "All" equals an explicit set of
    // every registered channel until another is registered.
    ChannelSet a(*this), b(s);
    a.materialise();
    b.materialise();
    return a.bits_ == b.bits_;
}

std::ostream& operator<<(std::ostream& o, const ChannelSet& s)
{
    if (s.all()) return o << "all";
    // Tested before first() is used to pick a layer, which an empty set does not have.
    if (s.empty()) return o << "none";
    if (s == ChannelSet(Mask_RGB)) return o << "rgb";
    if (s == ChannelSet(Mask_RGBA)) return o << "rgba";
    const std::string& layer = registry::layerName(s.first());
    std::vector<Channel> layerChannels = registry::layerChannels(layer);
    // Equal size alone is not enough: red, green, blue and Z are four channels, as many as plain
    // rgba has, but alpha is missing, so they are listed by full name.
    if (s.size() == layerChannels.size()) {
        bool whole = true;
        for (Channel c : layerChannels) whole = whole && s.contains(c);
        if (whole) return o << layer;
    }
    const char* sep = "";
    foreach (z, s) {
        o << sep << registry::fullName(z);
        sep = " ";
    }
    return o;
}

}  // namespace Image
}  // namespace DD
