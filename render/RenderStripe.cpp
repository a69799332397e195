// The render entry. The pipeline's stages arrive stage by stage; until then the node
// leaves the host's plane as it was handed.
#include "node/Zembrix.h"

void Zembrix::renderStripe(DD::Image::ImagePlane&) {}
