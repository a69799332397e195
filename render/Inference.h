#pragma once

#include "node/Zembrix.h"
#include "render/MainPass.h"

namespace zembrix {

// The region brought to the process scale: the colour copies (colour matching only),
// downscaling, the hole mask, LogC3 encoding, padding to multiples of 8 and the all-zero
// mask. False when the render must end.
bool prepareNetworkInputs(Zembrix& node, MainPass& pass);

// The inpainting network's answer, clamped to [0, 1], on the render's device.
bool runInpaintingNetwork(Zembrix& node, MainPass& pass);

// The answer cut back to the process size (a view).
bool cutBackToProcessSize(Zembrix& node, MainPass& pass);

}  // namespace zembrix
