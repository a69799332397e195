#pragma once

// The process-wide table of channels and layers behind Channel and ChannelSet.

#include <string>
#include <vector>

#include "DD/Image/Channel.h"

namespace DD {
namespace Image {
namespace registry {

int channelCount();  // channels 0 .. channelCount() - 1 exist
const std::string& fullName(Channel c);
const std::string& layerName(Channel c);
int indexInLayer(Channel c);
std::vector<Channel> layerChannels(const std::string& layer);  // empty for an unknown layer
bool isLayer(const std::string& layer);

}  // namespace registry
}  // namespace Image
}  // namespace DD
