#pragma once

#include "node/Zembrix.h"
#include "render/ColourCorrection.h"
#include "render/MainPass.h"

namespace zembrix {

// The stage "Error in the color matching neural network process": the network's
// reproduction of the region from the all-zero mask, as pass.result_color. Does nothing
// with colour matching off. False when the render must end.
bool runColourNetwork(Zembrix& node, MainPass& pass);

// The stage "Error processing the color matching algorithm": the correction image,
// filled inside the matte, multiplied into pass.result and kept as
// pass.tensor_regionfill. Does nothing with colour matching off.
bool runColourAlgorithm(Zembrix& node, MainPass& pass);

// The same stage with the fill step's buffers and fill taken from `resources` (the
// two-argument form uses the defaults: the heap and the harmonic fill).
bool runColourAlgorithm(Zembrix& node, MainPass& pass, const FillResources& resources);

}  // namespace zembrix
