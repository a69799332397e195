// The device rule shared by open and render: the arithmetic lives in DeviceRule.h, this
// reads the tensor library and the environment and prints each caller's debug lines.
#include <cstdlib>
#include <iostream>

#include <torch/cuda.h>

#include "node/DeviceRule.h"
#include "node/Zembrix.h"

using namespace zembrix;

std::optional<c10::Device> Zembrix::selectDevice(DeviceCaller caller)
{
    if (!useGpu || !torch::cuda::is_available()) return c10::Device(c10::kCPU);

    const int deviceCount = static_cast<int>(torch::cuda::device_count());
    const bool render = caller == DeviceCaller::Render;
    if (debug && render) std::cout << node_name() << ": Saved cuda_deviceid: " << cuda_deviceid << std::endl;
    const char* envText = allowGpuEnvOverride ? std::getenv(kGpuIndexVariable) : nullptr;
    if (debug && envText)
        std::cout << (render ? "[renderStripe]" : "[_open]") << " Render --gpu override: " << envText << std::endl;

    const DeviceChoice choice =
        deviceIndex(useGpu, true, deviceCount, cuda_deviceid, allowGpuEnvOverride, envText);
    if (choice.kind == DeviceChoice::Kind::Invalid) {
        // Printed whatever `debug` says, as a failed load is.
        std::cout << kInvalidGpuIndexMessage << "\n" << (envText ? envText : "") << std::endl;
        error("%s", kInvalidGpuIndexMessage);
        return std::nullopt;
    }
    if (debug && render) std::cout << node_name() << ": Set the use_cuda_device to: " << choice.index << std::endl;
    return c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(choice.index));
}
