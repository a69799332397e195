#pragma once

#include <ostream>
#include <string>

namespace DD {
namespace Image {

// Channels are small integers; 0 is the empty channel. The rgba and depth layers are
// predefined, other layers are created when a channel of theirs is first named.
enum Channel : int {
    Chan_Black = 0,
    Chan_Red = 1,
    Chan_Green = 2,
    Chan_Blue = 3,
    Chan_Alpha = 4,
    Chan_Z = 5,
    Chan_Last = 1023
};

// "layer.channel" for a channel, "none" for Chan_Black.
const char* getName(Channel c);
// The layer's name ("rgba", "depth", ...); empty for Chan_Black.
const char* getLayerName(Channel c);
// Position of the channel within its layer (0 to 3); -1 for Chan_Black.
int colourIndex(Channel c);
// Channel `index` of c's layer, or Chan_Black when the layer has no such channel.
Channel brother(Channel c, int index);
// Finds a channel by its full name ("rgba.alpha") or, for the predefined layers, by its
// short name ("alpha"). Chan_Black when there is none.
Channel findChannel(const char* name);
// As findChannel, but a full name "layer.channel" of an unknown channel creates it
// (and its layer). Chan_Black for a name that is neither.
Channel getChannel(const char* name);

std::ostream& operator<<(std::ostream& o, Channel c);

}  // namespace Image
}  // namespace DD
