// The render entry: checks, the device, the command-line log line, the dispatch, and the
// main pass read top to bottom as the road it takes.
#include "render/Render.h"

#include <iostream>
#include <utility>

#include <torch/cuda.h>

#include "DD/Image/Application.h"
#include "render/ColourMatching.h"
#include "render/Frame.h"
#include "render/Inference.h"
#include "render/Keymix.h"
#include "render/MainPass.h"
#include "render/OutputMatteLayer.h"
#include "render/ReturnToRegion.h"
#include "render/Stage.h"
#include "render/Text.h"

namespace zembrix {

namespace {

using namespace DD::Image;

// Fills every channel of the plane from input 0.
StageOutcome copyThrough(RenderContext& ctx, ImagePlane& plane)
{
    return runStage(ctx, Stage::CopyThrough, [&] {
        Iop* image = ctx.host.image();
        if (!image) throw std::runtime_error("input 0 is missing");
        plane.makeWritable();
        image->fetchPlane(plane);
    });
}

// The main pass, one line per stage, each taking the phases it reads and filling the one
// it makes (MainPass.h says what each holds); the file of each stage:
//   frame, matte, region               Frame.cpp
//   colour copies to the copy of the
//   colour image, network, cut back    Inference.cpp
//   back to the region size            ReturnToRegion.cpp
//   colour network and algorithm       ColourMatching.cpp
//   dilation and blur                  Keymix.cpp
//   finish and write-out               Finish.cpp
// A phase passed with std::move is handed on: its tensor is released once the next state
// is made. Each line reports the progress the stage table gives its stage.
void renderMainPass(const RenderSettings& s, RenderContext& ctx, const PassEntry& entry, ImagePlane& plane)
{
    Frame frame;
    AlignedMatte aligned;
    Crop crop;
    CroppedMatte cropped;
    ColourPass colour;
    NetworkInput input;
    NetworkOutput answer;
    RegionResult region;
    KeymixMatte keymix;
    Composite composite;
    if (!proceed(ctx, Stage::FrameAllocation, allocateFrame(ctx, entry, frame))) return;
    if (!proceed(ctx, Stage::MatteProcessing, alignMatte(ctx, entry, aligned))) return;
    if (!proceed(ctx, Stage::SubRegionNarrowing, narrowToRegion(s, ctx, entry, frame, std::move(aligned), crop, cropped))) return;
    if (!proceed(ctx, Stage::ColourCopies, copyForColour(s, ctx, crop, cropped, colour))) return;
    if (!proceed(ctx, Stage::Downscaling, downscale(ctx, crop, cropped, input))) return;
    if (!proceed(ctx, Stage::Padding, padToMultipleOf8(s, ctx, input, colour))) return;
    if (!proceed(ctx, Stage::ColourImageCopy, copyColourImage(s, ctx, input, colour))) return;
    if (!proceed(ctx, Stage::NeuralNetwork, runInpaintingNetwork(ctx, entry, input, answer))) return;
    if (!proceed(ctx, Stage::CutBack, cutBackToProcessSize(ctx, input, answer))) return;
    if (!proceed(ctx, Stage::Upscaling, returnToRegion(s, ctx, entry, crop, std::move(answer), region))) return;
    if (!proceed(ctx, Stage::ColourNetwork, runColourNetwork(s, ctx, entry, crop, input, colour))) return;
    if (!proceed(ctx, Stage::ColourAlgorithm, runColourAlgorithm(s, ctx, entry, crop, colour, region))) return;
    if (!proceed(ctx, Stage::Dilation, dilateKeymixMatte(s, ctx, entry, std::move(cropped), keymix))) return;
    if (!proceed(ctx, Stage::Blur, blurKeymixMatte(s, ctx, entry, keymix))) return;
    if (!proceed(ctx, Stage::Finishing, finish(s, ctx, entry, frame, crop, std::move(region), keymix, plane, composite))) return;
    proceed(ctx, Stage::WriteOut, writeOut(ctx, entry, composite, plane));
}

}  // namespace

void renderPlane(const RenderSettings& settings, RenderContext& ctx, ImagePlane& plane)
{
    std::ostream* debug = ctx.debug;
    if (debug) *debug << " " << std::endl;
    Iop* image = ctx.host.image();
    if (!image) {
        if (debug) *debug << "No img input connected" << std::endl;
        return;
    }
    if (ctx.host.aborted()) return;

    PassEntry entry;
    entry.box = image->info().box();
    entry.W = entry.box.w();
    entry.H = entry.box.h();
    const ChannelSet planeChannels = plane.channels();
    const std::string layer_str = textOf(planeChannels);

    if (!settings.matteConnected) {
        if (copyThrough(ctx, plane) != StageOutcome::Done) return;
        if (debug) *debug << "renderStripe for layer " << layer_str << " (copy straight through, got no mask)." << std::endl;
        return;
    }
    if (debug) *debug << "Got a mask connected" << std::endl;

    // Restores the calling thread's autograd state on every way out.
    c10::AutoGradMode noGrad(false);

    std::optional<c10::Device> device = ctx.host.device();
    if (!device) return;
    entry.device = *device;

    const bool cuda = settings.useGpu && torch::cuda::is_available();
    if (!Application::IsGUIActive()) {
        if (cuda)
            std::cout << ctx.host.nodeName() << ": Running inference for layer '" << layer_str << "' on GPU ("
                      << settings.gpuName << ")" << std::endl;
        else
            std::cout << ctx.host.nodeName() << ": Running inference for layer '" << layer_str << "' on CPU"
                      << std::endl;
    }
    if (debug) *debug << "Processing mode: " << entry.device << std::endl;

    const Channel output_matte = settings.output_matte;
    const std::string layer_matte_str = output_matte != Chan_Black ? getLayerName(output_matte) : "";
    entry.alphaMatte = textOf(output_matte) == "rgba.alpha";
    if (debug) {
        *debug << "layer_str: " << layer_str << std::endl;
        *debug << "layer_matte_str: " << layer_matte_str << std::endl;
    }

    if (layer_str == layer_matte_str && layer_str != "rgb" && layer_str != "rgba") {
        if (debug) {
            *debug << "renderStripe for output matte layer " << layer_matte_str << "." << std::endl;
            *debug << "Need to produce the channel " << output_matte << "." << std::endl;
        }
        renderOutputMatteLayer(settings, ctx, entry, plane);
        return;
    }

    ChannelSet candidates = planeChannels;
    candidates &= settings.input_channels;
    if (candidates.empty()) {
        if (copyThrough(ctx, plane) != StageOutcome::Done) return;
        if (debug)
            *debug << "renderStripe for layer " << layer_str << " (copy straight through, layer not in input_channels)."
                   << std::endl;
        return;
    }

    foreach (z, candidates) {
        if (entry.chosen.size() == 3) break;
        entry.chosen.push_back(z);
    }
    if (debug) {
        *debug << "renderStripe for layer " << layer_str << " (mask connected)." << std::endl;
        *debug << "Processing in still mode" << std::endl;
    }

    renderMainPass(settings, ctx, entry, plane);
}

}  // namespace zembrix
