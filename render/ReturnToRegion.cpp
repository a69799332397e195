#include "render/ReturnToRegion.h"

namespace zembrix {

bool returnToRegionSize(Zembrix&, MainPass&) { return true; }

}  // namespace zembrix
