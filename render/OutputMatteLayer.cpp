// The output-matte layer pass: no inpainting, only the keymix matte built over the whole
// box and written into the output-matte channel of a plane otherwise filled from input 0.
#include "render/OutputMatteLayer.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>

#include <ATen/ATen.h>

#include "render/Frame.h"
#include "render/Keymix.h"
#include "render/Matte.h"
#include "render/MatteOps.h"
#include "render/PlaneOutput.h"
#include "render/Region.h"

namespace zembrix {

namespace {

using namespace at::indexing;

// One edge relative to the box, limited to [0, size]. Taken in 64 bits so that an edge
// far outside the box cannot overflow on the shift.
int relativeEdge(int edge, int origin, int size)
{
    const int64_t relative = static_cast<int64_t>(edge) - origin;
    return static_cast<int>(std::clamp<int64_t>(relative, 0, std::max(size, 0)));
}

// Sets rows [row0, row1) and columns [col0, col1) of a [1, 1, H, W] matte to 0; an empty
// range changes nothing.
void zeroBand(at::Tensor& m, int row0, int row1, int col0, int col1)
{
    if (row1 <= row0 || col1 <= col0) return;
    m.index_put_({Slice(), Slice(), Slice(row0, row1), Slice(col0, col1)}, 0.0f);
}

// The matte written out, bottom-up: thresholded when asked, 0 outside the process region.
at::Tensor outputMatte(const RenderSettings& settings, const PassEntry& entry, const at::Tensor& tensor_mask)
{
    at::Tensor matte_out = settings.output_matte_binary ? (tensor_mask > 0.0).to(at::kFloat) : tensor_mask;
    matte_out = matte_out.flip({2});
    if (settings.process == ProcessMode::FullFrame) return matte_out;

    // Measured on the processed matte, so dilation and blur widen the region before the
    // padding does; the region is not lengthened to a minimum side here.
    const Region absolute = measureProcessRegion(settings, matte_out, false, entry.box);
    const int W = entry.W, H = entry.H;
    const int region_x = relativeEdge(absolute.x, entry.box.x(), W);
    const int region_r = relativeEdge(absolute.r, entry.box.x(), W);
    const int region_y = relativeEdge(absolute.y, entry.box.y(), H);
    const int region_t = relativeEdge(absolute.t, entry.box.y(), H);

    // The rows are bottom-up, as the region's y.
    zeroBand(matte_out, 0, region_y, 0, W);
    zeroBand(matte_out, region_t, H, 0, W);
    zeroBand(matte_out, region_y, region_t, 0, region_x);
    zeroBand(matte_out, region_y, region_t, region_r, W);
    return matte_out;
}

}  // namespace

void renderOutputMatteLayer(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            DD::Image::ImagePlane& plane)
{
    const DD::Image::Channel channel = settings.output_matte;
    at::Tensor tensor_mask;

    if (!proceed(ctx, Stage::LayerMatte, fetchTopDownMatte(ctx, Stage::LayerMatte, entry.box, tensor_mask))) return;

    // The whole box is dilated and blurred whatever keymix and its overlay say: this
    // matte is the pass's only product.
    const StageOutcome dilated = !anyAbove0(settings.matte_dilation)
                                     ? StageOutcome::Done
                                     : runStage(ctx, Stage::LayerDilation, [&] {
                                           tensor_mask = dilateMatte(tensor_mask.to(at::kCPU),
                                                                     settings.matte_dilation[0],
                                                                     settings.matte_dilation[1]);
                                           if (ctx.debug) *ctx.debug << "Done dilating the matte" << std::endl;
                                       });
    if (!proceed(ctx, Stage::LayerDilation, dilated)) return;

    const StageOutcome blurred = !anyAbove0(settings.matte_blur)
                                     ? StageOutcome::Done
                                     : runStage(ctx, Stage::LayerBlur, [&] {
                                           tensor_mask = blurMatte(ctx, tensor_mask.to(at::kCPU),
                                                                   settings.matte_blur[0], settings.matte_blur[1]);
                                       });
    if (!proceed(ctx, Stage::LayerBlur, blurred)) return;

    // Everything after the blur, the write included, fails under the blur stage's message.
    if (!proceed(ctx, Stage::LayerMatteToCpu,
                 runStage(ctx, Stage::LayerMatteToCpu, [&] { tensor_mask = tensor_mask.to(at::kCPU); })))
        return;

    const bool holdsChannel = plane.channels().contains(channel);
    at::Tensor block;
    if (!proceed(ctx, Stage::LayerMatteOut, runStage(ctx, Stage::LayerMatteOut, [&] {
            block = outputMatte(settings, entry, tensor_mask).to(at::kCPU).squeeze().contiguous();
            if (holdsChannel) {
                // Checked before the plane is touched, so that a plane the node did not
                // ask for stays as the host handed it.
                requireWholeUnpackedPlane(plane, entry.box);
                requireChannelBlock(plane, channel);
                TORCH_CHECK(block.numel() == static_cast<int64_t>(entry.W) * entry.H, "the output matte has ",
                            block.numel(), " values for a box of ", entry.W, " x ", entry.H);
            }
            if (ctx.debug)
                *ctx.debug << "The channel " << channel << " got colorIndex: "
                           << static_cast<unsigned>(DD::Image::colourIndex(channel)) << std::endl;
        })))
        return;

    runStage(ctx, Stage::LayerWrite, [&] {
        DD::Image::Iop* input = ctx.host.image();
        if (!input) throw std::runtime_error("input 0 is missing");
        plane.makeWritable();
        input->fetchPlane(plane);
        plane.makeWritable();
        // A plane without the channel keeps input 0's pixels and nothing else.
        if (holdsChannel) copyChannelBlock(plane, channel, block);
    });
}

}  // namespace zembrix
