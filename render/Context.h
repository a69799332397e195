#pragma once

// What a render stage may use besides the settings and its own values: the narrow
// interface to whoever drives the render, the loaded networks and the kernel cache.

#include <iosfwd>
#include <optional>
#include <string>

#include <torch/script.h>

#include "DD/Image/Iop.h"
#include "render/GaussianKernelCache.h"

namespace zembrix {

class RenderHost {
public:
    virtual ~RenderHost() = default;
    // Input 0 and the matte input as images; null when there is none.
    virtual DD::Image::Iop* image() = 0;
    virtual DD::Image::Iop* matte() = 0;
    // Raises the node's error.
    virtual void error(const std::string& message) = 0;
    virtual bool aborted() = 0;
    virtual void progress(double fraction) = 0;
    // The render's device, with its debug lines; empty, the error raised, when the
    // device rule names no usable device.
    virtual std::optional<c10::Device> device() = 0;
    virtual std::string nodeName() = 0;
};

// The networks a render runs; copies of a module share the loaded network.
struct Networks {
    torch::jit::Module model_inpaint;
    torch::jit::Module model_upscale;
    int upscaleFactor = 2;  // the factor of the network in model_upscale
};

struct RenderContext {
    RenderHost& host;
    std::ostream* debug;  // where the diagnostic lines go; null with debug off
    Networks& networks;
    GaussianKernelCache& kernels;
};

}  // namespace zembrix
