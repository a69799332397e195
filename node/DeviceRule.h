#pragma once

// The device index rule that open and render share, as plain arithmetic so that it can be
// checked for any device count and any override text on a machine without a GPU.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zembrix {

constexpr const char* kGpuIndexVariable = "CORVANTH_NUKE_GPU_INDEX";
constexpr const char* kInvalidGpuIndexMessage = "Invalid GPU index in CORVANTH_NUKE_GPU_INDEX";

struct DeviceChoice {
    enum class Kind {
        Cpu,
        Cuda,     // `index` is the CUDA device; -1 is the library's current device
        Invalid,  // the override names no index the library can hold
    };
    Kind kind = Kind::Cpu;
    int index = -1;
};

// `envText` is the override variable's text, null when it is not set. The override is
// read only when CUDA is in use and limited to the last device, with no lower bound but
// -1. A value that does not fit the 32-bit index before the limit, or a chosen index
// that does not fit the library's 8-bit device index, would wrap around to some other
// device, so it is refused instead.
inline DeviceChoice deviceIndex(bool useGpu, bool cudaAvailable, int deviceCount, int cuda_deviceid,
                                bool allowOverride, const char* envText)
{
    if (!useGpu || !cudaAvailable) return {DeviceChoice::Kind::Cpu, -1};
    const int last = deviceCount - 1;
    int index = std::min(cuda_deviceid, last);
    if (allowOverride && envText != nullptr) {
        const long v = std::strtol(envText, nullptr, 10);
        if (v < -1 || v > INT32_MAX) return {DeviceChoice::Kind::Invalid, -1};
        index = std::min(static_cast<int>(v), last);
    }
    if (index < -1 || index > INT8_MAX) return {DeviceChoice::Kind::Invalid, -1};
    return {DeviceChoice::Kind::Cuda, index};
}

}  // namespace zembrix
