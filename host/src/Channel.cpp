/*
 * Keeps the process-wide table that gives channel numbers their names and layers. A Channel's
 * value is its position in the table, and entries are only ever appended, so a number keeps its
 * meaning once given out. Lookups by number go through info, lookups by name through
 * Registry::find, and getChannel is the one public call that can add an entry. One mutex guards
 * the table, and Chan_Black doubles as the answer for "not found".
 */
#include "DD/Image/Channel.h"

#include <deque>
#include <mutex>

#include "ChannelRegistry.h"

namespace DD {
namespace Image {
namespace {

struct ChannelInfo {
    std::string fullName;
    std::string layer;
    std::string shortName;
    int index;
};

// A deque keeps the names at stable addresses, so getName can hand out c_str pointers.
struct Registry {
    // add and find do not lock it themselves; their callers hold it, except in the constructor,
    // where no other thread can see the table yet.
    std::mutex mutex;
    std::deque<ChannelInfo> channels;

    Registry()
    {
        // Slot 0 stands for Chan_Black and belongs to no layer, which is why the searches start at
        // 1.
        channels.push_back({"none", "", "none", -1});
        // The order matters: these become channels 1 to 5 and have to match the predefined Channel
        // constants.
        add("rgba", "red");
        add("rgba", "green");
        add("rgba", "blue");
        add("rgba", "alpha");
        add("depth", "Z");
    }

    Channel add(const std::string& layer, const std::string& shortName)
    {
        // The index is the number of channels the layer already has: rgba.alpha comes after three
        // others and gets 3, depth.Z gets 0.
        int index = 0;
        for (const ChannelInfo& c : channels)
            if (c.layer == layer) ++index;
        channels.push_back({layer + "." + shortName, layer, shortName, index});
        return static_cast<Channel>(channels.size() - 1);
    }

    // Full names win over aliases. "red" and "rgb.red" both give channel 1, but "rgb.alpha" is not
    // found, since the rgb prefix stops at blue.
    Channel find(const std::string& name) const
    {
        for (size_t i = 1; i < channels.size(); ++i)
            if (channels[i].fullName == name) return static_cast<Channel>(i);
        // Short names of the predefined channels, and rgb.* as the rgba layer's colours.
        for (size_t i = 1; i <= Chan_Z; ++i) {
            if (channels[i].shortName == name) return static_cast<Channel>(i);
            if (i <= Chan_Blue && name == "rgb." + channels[i].shortName) return static_cast<Channel>(i);
        }
        return Chan_Black;
    }
};

Registry& reg()
{
    // Built on first use, so static initialisers in other files can already ask for channels.
    static Registry r;
    return r;
}

const ChannelInfo& info(Channel c)
{
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Numbers outside the table are answered with the entry of Chan_Black. The returned reference
    // stays good after the lock is released, because entries are not changed or removed.
    if (c < 0 || static_cast<size_t>(c) >= r.channels.size()) return r.channels[0];
    return r.channels[static_cast<size_t>(c)];
}

}  // namespace

namespace registry {

int channelCount()
{
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.channels.size());
}

const std::string& fullName(Channel c) { return info(c).fullName; }
const std::string& layerName(Channel c) { return info(c).layer; }
int indexInLayer(Channel c) { return info(c).index; }

std::vector<Channel> layerChannels(const std::string& layer)
{
    // The mutex is not recursive, so this must not be called with it held.
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<Channel> out;
    if (layer.empty()) return out;
    for (size_t i = 1; i < r.channels.size(); ++i)
        if (r.channels[i].layer == layer) out.push_back(static_cast<Channel>(i));
    return out;
}

bool isLayer(const std::string& layer) { return !layerChannels(layer).empty(); }

}  // namespace registry

const char* getName(Channel c) { return info(c).fullName.c_str(); }
const char* getLayerName(Channel c) { return info(c).layer.c_str(); }
int colourIndex(Channel c) { return info(c).index; }

// Gives the channel at a position in c's layer: from red, index 3 is alpha and index 4 is
// Chan_Black. info has released the mutex by the time layerChannels takes it.
Channel brother(Channel c, int index)
{
    if (c == Chan_Black || index < 0) return Chan_Black;
    std::vector<Channel> layer = registry::layerChannels(info(c).layer);
    return static_cast<size_t>(index) < layer.size() ? layer[static_cast<size_t>(index)] : Chan_Black;
}

Channel findChannel(const char* name)
{
    if (!name) return Chan_Black;
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.find(name);
}

Channel getChannel(const char* name)
{
    if (!name) return Chan_Black;
    // One lock spans the search and the insertion, so two threads asking for the same new name get
    // one channel.
    Registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mutex);
    Channel found = r.find(name);
    if (found != Chan_Black) return found;
    std::string full(name);
    size_t dot = full.find('.');
    // A new name needs exactly one dot with text on both sides and no space: "a.b" is accepted;
    // "ab", ".b", "a." and "a.b.c" are not.
    if (dot == std::string::npos || dot == 0 || dot + 1 == full.size() || full.find('.', dot + 1) != std::string::npos ||
        full.find(' ') != std::string::npos)
        return Chan_Black;
    // The new channel's number would be the current size, and a ChannelSet has no place for
    // numbers above Chan_Last.
    if (r.channels.size() > Chan_Last) return Chan_Black;
    return r.add(full.substr(0, dot), full.substr(dot + 1));
}

std::ostream& operator<<(std::ostream& o, Channel c) { return o << getName(c); }

}  // namespace Image
}  // namespace DD
