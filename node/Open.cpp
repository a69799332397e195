// Opening the node: the executor options, the inpainting network of the chosen variant
// with its check, the one upscaler slot, and the single move to the device.
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/script.h>

#include "model_library.h"
#include "node/ArchiveCheck.h"
#include "node/MemAdapter.h"
#include "node/NetworkCheck.h"
#include "node/Variants.h"
#include "node/Zembrix.h"

using namespace zembrix;

namespace {

const char* const kInpaintLoadError = "Error loading the inpainting neural network model";
const char* const kUpscale2xLoadError = "Error loading the upscale 2x neural network model";
const char* const kUpscale4xLoadError = "Error loading the upscale 4x neural network model";
const char* const kCorruptError = "Loaded model is corrupt, please re-install";

// Loads one archive straight from the model library's memory onto the device; the loader
// copies each span it reads, so the archive is never copied whole. Bytes whose zip
// structure is damaged never reach the loader, which does not survive all such damage.
torch::jit::Module loadArchive(NetworkGetter getter, const c10::Device& device)
{
    std::uint64_t length = 0;
    const void* archive = getter(&length);
    checkArchive(archive, length);
    return torch::jit::load(std::make_shared<MemAdapter>(archive, length), device);
}

// A load fails as a render stage does: its message and the exception's text printed, the
// node's error raised with the message. False when it failed.
bool guardedLoad(DD::Image::Op& op, const char* message, const std::function<void()>& work)
{
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        std::cout << message << "\n" << e.what() << std::endl;
        op.error("%s", message);
        return false;
    }
}

std::vector<std::string> parameterNames(const torch::jit::Module& module)
{
    std::vector<std::string> names;
    for (const auto& parameter : module.named_parameters(/*recurse=*/true)) names.push_back(parameter.name);
    return names;
}

}  // namespace

void Zembrix::_open()
{
    DD::Image::PlanarIop::_open();
    const std::optional<c10::Device> device = selectDevice(DeviceCaller::Open);

    // The optimisation switch is kept per thread and the host may open on any of its
    // threads, so both options are set on every call.
    torch::jit::setGraphExecutorOptimize(false);
    torch::jit::FusionStrategy strategy{{torch::jit::FusionBehavior::STATIC, 0}};
    torch::jit::setFusionStrategy(strategy);

    if (!device) return;

    if (!inpaintModelLoaded) {
        torch::jit::Module loaded;
        std::vector<std::string> names;
        const Variant* chosen = nullptr;
        // The listing runs inside the load's guard: a network that cannot even list its
        // parameters is a failed load, and the node keeps what it had.
        const bool ok = guardedLoad(*this, kInpaintLoadError, [&] {
            chosen = findVariant(variant);
            if (!chosen) throw std::out_of_range("no inpainting network for variant " + std::to_string(variant));
            loaded = loadArchive(chosen->getter, *device);
            names = parameterNames(loaded);
        });
        if (!ok) return;
        model_inpaint = std::move(loaded);
        inpaintModelLoaded = true;
        if (networkIsCorrupt(chosen->family, names)) error("%s", kCorruptError);
    }

    // As typed: the render clamps the scale later, but the choice of network is made here.
    const float s = process_scale;
    const bool wants2x = qvr_upscale && s >= 0.5f && s < 1.0f;
    const bool wants4x = qvr_upscale && static_cast<double>(s) >= 0.2 && s < 0.5f;
    if (wants2x || wants4x) {
        bool& loadedFlag = wants2x ? upscale2xLoaded : upscale4xLoaded;
        if (!loadedFlag) {
            torch::jit::Module loaded;
            if (!guardedLoad(*this, wants2x ? kUpscale2xLoadError : kUpscale4xLoadError,
                             [&] { loaded = loadArchive(wants2x ? cv_get_model_2x : cv_get_model_4x, *device); }))
                return;
            // One slot: loading either network evicts the other.
            model_upscale = std::move(loaded);
            upscale2xLoaded = wants2x;
            upscale4xLoaded = wants4x;
            if (debug)
                std::cout << (wants2x ? "Loaded the 2x upscale model" : "Loaded the 4x upscale model") << std::endl;
        }
        upscaleFactor = wants2x ? 2 : 4;
    }

    if (!movedToDevice) {
        // A move that fails leaves the network partly on the device: it counts as a failed
        // load, so the next open loads it afresh and tries the move again.
        const bool moved = guardedLoad(*this, kInpaintLoadError,
                                       [&] { model_inpaint.to(*device, /*non_blocking=*/false); });
        if (!moved) {
            inpaintModelLoaded = false;
            return;
        }
        movedToDevice = true;
    }
}
