// The render entry: checks, the device, the command-line log line, the dispatch, and the
// main pass read top to bottom as the road it takes.
#include <iostream>
#include <sstream>

#include <torch/cuda.h>

#include "DD/Image/Application.h"
#include "node/Zembrix.h"
#include "render/ColourMatching.h"
#include "render/Frame.h"
#include "render/Inference.h"
#include "render/Keymix.h"
#include "render/LogC3.h"
#include "render/MainPass.h"
#include "render/OutputMatteLayer.h"
#include "render/ReturnToRegion.h"
#include "render/Stage.h"

using namespace DD::Image;
using namespace zembrix;

namespace {

// Gives the text a value's own stream operator prints. The dispatch compares this text with layer
// and channel names, so it depends on how ChannelSet and Channel print themselves.
template <class T>
std::string textOf(const T& value)
{
    std::ostringstream o;
    o << value;
    return o.str();
}

// Fills every channel of the plane from input 0. False (with the node's error) when
// input 0 cannot deliver it.
bool copyThrough(Zembrix& node, ImagePlane& plane, const char* message)
{
    // The plane is made writable before input 0 fills it. Both calls run inside runStage, and the
    // callers end the render when it returns false.
    return runStage(node, message, OomVariant::No, [&] {
        plane.makeWritable();
        node.input0()->fetchPlane(plane);
    });
}

}  // namespace

// Sends one plane down one of three roads: a straight copy of input 0, the output matte layer, or
// the main pass. Without input 0, or after an abort, it returns with the plane untouched.
void Zembrix::renderStripe(ImagePlane& plane)
{
    if (debug) std::cout << " " << std::endl;
    if (!input(0) || !input0()) {
        if (debug) std::cout << "No img input connected" << std::endl;
        return;
    }
    if (aborted()) return;

    // Carries the state the stages share. The box, size, device, alpha flag and chosen channels
    // are filled in here; the stages then work on the same object, so their order matters.
    MainPass pass;
    pass.box = input0()->info().box();
    pass.W = pass.box.w();
    pass.H = pass.box.h();
    const ChannelSet planeChannels = plane.channels();
    const std::string layer_str = textOf(planeChannels);

    if (!matteConnected) {
        if (!copyThrough(*this, plane, "Error in the frame allocation step")) return;
        if (debug) std::cout << "renderStripe for layer " << layer_str << " (copy straight through, got no mask)." << std::endl;
        return;
    }
    if (debug) std::cout << "Got a mask connected" << std::endl;

    // Restores the calling thread's autograd state on every way out.
    c10::AutoGradMode noGrad(false);

    // No device ends the render here, before any stage has run or the plane has been written.
    std::optional<c10::Device> device = selectDevice(DeviceCaller::Render);
    if (!device) return;
    pass.device = *device;

    // This flag only picks the wording of the log line below; the device recorded for the pass is
    // the one selectDevice returned.
    const bool cuda = useGpu && torch::cuda::is_available();
    if (!Application::IsGUIActive()) {
        if (cuda)
            std::cout << node_name() << ": Running inference for layer '" << layer_str << "' on GPU (" << gpuName << ")"
                      << std::endl;
        else
            std::cout << node_name() << ": Running inference for layer '" << layer_str << "' on CPU" << std::endl;
    }
    if (debug) std::cout << "Processing mode: " << pass.device << std::endl;

    const std::string layer_matte_str = output_matte != Chan_Black ? getLayerName(output_matte) : "";
    pass.alphaMatte = textOf(output_matte) == "rgba.alpha";
    if (debug) {
        std::cout << "layer_str: " << layer_str << std::endl;
        std::cout << "layer_matte_str: " << layer_matte_str << std::endl;
    }

    // A matte channel inside rgb or rgba does not take this road: with output_matte set to
    // rgba.alpha, a plane printed as "rgba" goes on to the main pass, and alphaMatte records the
    // case.
    if (layer_str == layer_matte_str && layer_str != "rgb" && layer_str != "rgba") {
        if (debug) {
            std::cout << "renderStripe for output matte layer " << layer_matte_str << "." << std::endl;
            std::cout << "Need to produce the channel " << output_matte << "." << std::endl;
        }
        renderOutputMatteLayer(*this, pass, plane);
        return;
    }

    ChannelSet candidates = planeChannels;
    candidates &= input_channels;
    if (candidates.empty()) {
        if (!copyThrough(*this, plane, "Error in the frame allocation step")) return;
        if (debug)
            std::cout << "renderStripe for layer " << layer_str << " (copy straight through, layer not in input_channels)."
                      << std::endl;
        return;
    }

    // Takes the first three shared channels in the set's order, so a full rgba plane gives red,
    // green and blue. A plane sharing fewer leaves `chosen` shorter than three.
    foreach (z, candidates) {
        if (pass.chosen.size() == 3) break;
        pass.chosen.push_back(z);
    }
    if (debug) {
        std::cout << "renderStripe for layer " << layer_str << " (mask connected)." << std::endl;
        std::cout << "Processing in still mode" << std::endl;
    }

    // From here each stage returns false to end the render, and progress moves on in elevenths
    // only after a stage has succeeded. Cutting back, returning to the region size and the move to
    // the CPU share one step, from 5/11 to 6/11.
    if (!allocateFrame(*this, pass)) return;
    progressFraction(1.0 / 11);
    if (!alignMatte(*this, pass)) return;
    progressFraction(2.0 / 11);
    if (!narrowToRegion(*this, pass)) return;
    progressFraction(3.0 / 11);
    if (!prepareNetworkInputs(*this, pass)) return;
    progressFraction(4.0 / 11);
    if (!runInpaintingNetwork(*this, pass)) return;
    progressFraction(5.0 / 11);
    if (!cutBackToProcessSize(*this, pass)) return;
    if (!returnToRegionSize(*this, pass)) return;
    // The hand-over to the CPU and the decode fail under the upscaling's message.
    if (!runStage(*this, "Error in the upscaling process", OomVariant::Yes, [&] { pass.result = pass.result.cpu(); }))
        return;
    progressFraction(6.0 / 11);
    // Decoding comes after the return to region size, so that step still works on the encoded
    // values, while the colour stages below get the decoded ones.
    if (!runStage(*this, "Error in the upscaling process", OomVariant::Yes,
                  [&] { pass.result = decodeLogC3(pass.result); }))
        return;
    if (!runColourNetwork(*this, pass)) return;
    progressFraction(7.0 / 11);
    if (!runColourAlgorithm(*this, pass)) return;
    progressFraction(8.0 / 11);
    if (!dilateKeymixMatte(*this, pass)) return;
    progressFraction(9.0 / 11);
    if (!blurKeymixMatte(*this, pass)) return;
    progressFraction(10.0 / 11);
    finishAndWriteOut(*this, pass, plane);
}
