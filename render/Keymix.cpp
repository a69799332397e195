#include "render/Keymix.h"

namespace zembrix {

bool dilateKeymixMatte(Zembrix&, MainPass&) { return true; }
bool blurKeymixMatte(Zembrix&, MainPass&) { return true; }
void finishAndWriteOut(Zembrix&, MainPass&, DD::Image::ImagePlane&) {}

}  // namespace zembrix
