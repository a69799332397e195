#include "render/ColourMatching.h"

namespace zembrix {

bool runColourNetwork(Zembrix&, MainPass&) { return true; }
bool runColourAlgorithm(Zembrix&, MainPass&) { return true; }

}  // namespace zembrix
