#pragma once

#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The stage "Error in the color matching neural network process": the network's
// reproduction of the region from the all-zero mask. Does nothing with colour matching
// off. False when the render must end.
bool runColourNetwork(Zembrix& node, MainPass& pass);

// The stage "Error processing the color matching algorithm": the correction image,
// filled inside the matte, multiplied into pass.result and kept as
// pass.tensor_regionfill. Does nothing with colour matching off.
bool runColourAlgorithm(Zembrix& node, MainPass& pass);

}  // namespace zembrix
