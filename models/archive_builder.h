#pragma once
// Builds the TorchScript networks that the stand-in model library ships, and
// lets tests build networks of their own (deliberately faulty ones included)
// without any archive on disk.

#include <torch/script.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zembrix::models {

// The two inpainting families differ only in the depth of their parameter
// tree; the node recognises a family by the count and three names of it.
enum class Family { First, Second };

// The full list of parameter names of a family, in the order that
// named_parameters(/*recurse=*/true) reports them once built.
std::vector<std::string> inpaintParameterNames(Family family);

// Settings of the classical fill (see inpaint_forward in archive_builder.cpp).
struct FillSettings {
    // Relaxation sweeps per pyramid level while the estimate is pushed back
    // down to full size; 0 gives a plain push-pull.
    std::int64_t smoothing = 4;
    // How quickly a coarse pixel that is only partly known trusts its own
    // average over the estimate from the level above.
    double sharpness = 2.0;
};

struct InpaintVariant {
    const char* name;  // as the getter suffix: "AAA" ... "DD"
    Family family;
    FillSettings settings;
};

// The eight shipped inpainting variants, in getter order.
const std::vector<InpaintVariant>& inpaintVariants();

// Adds one tiny parameter per dotted name to `root`, creating the submodules
// the names pass through. Names that share a submodule must be contiguous, so
// that the recursive parameter listing returns them in the given order;
// throws std::invalid_argument otherwise or for an empty or clashing name.
void addParameterTree(torch::jit::Module& root, const std::vector<std::string>& dottedNames);

// An inpainting network: forward(image [1,3,H,W], mask [1,1,H,W]) -> [1,3,H,W]
// carrying exactly the given parameters.
torch::jit::Module makeInpaintNetwork(const std::vector<std::string>& parameterNames,
                                      const FillSettings& settings);

// The shipped network of one variant.
torch::jit::Module makeInpaintNetwork(const InpaintVariant& variant);

// An upscaling network: forward(patch [1,3,h,w]) -> [1,3,factor*h,factor*w].
torch::jit::Module makeUpscaleNetwork(std::int64_t factor);

// The archive bytes exactly as a model library would hand them out.
std::string saveToBytes(const torch::jit::Module& module);

}  // namespace zembrix::models
