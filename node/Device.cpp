// The device rule shared by open and render.
#include "node/Zembrix.h"

std::optional<c10::Device> Zembrix::selectDevice(DeviceCaller) { return c10::Device(c10::kCPU); }
