// The end of the main pass: the region's result back over the whole box, composited over
// the input through the keymix matte, the output matte, the views, and the write-out.
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ATen/ATen.h>

#include "render/Keymix.h"
#include "render/PlaneOutput.h"

namespace zembrix {

namespace {

using DD::Image::Chan_Alpha;
using DD::Image::ImagePlane;

void requireSizes(const at::Tensor& t, at::IntArrayRef sizes, const char* what)
{
    TORCH_CHECK(t.defined(), what, " is missing");
    TORCH_CHECK(t.sizes() == sizes, what, " has sizes ", t.sizes(), " where ", sizes, " belong");
}

// Everything the write-out relies on, checked before any work so that a plane the node
// did not ask for is never written at all.
void checkPlane(RenderContext& ctx, const PassEntry& entry, const ImagePlane& plane)
{
    DD::Image::Iop* input = ctx.host.image();
    if (!input) throw std::runtime_error("input 0 is missing");
    requireWholeUnpackedPlane(plane, input->info().box());
    if (plane.bounds().w() != entry.W || plane.bounds().h() != entry.H)
        throw std::runtime_error("the output plane is not the size of the processed frame");
    if (entry.chosen.empty() || entry.chosen.size() > 3)
        throw std::runtime_error("the main pass writes one to three channels");
    for (DD::Image::Channel c : entry.chosen) requireChannelBlock(plane, c);
}

void composite(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry, const Frame& frame,
               const Crop& crop, RegionResult& region, const KeymixMatte& keymix, Composite& finished)
{
    const bool fullFrame = settings.process == ProcessMode::FullFrame;
    const int64_t W = entry.W;
    const int64_t H = entry.H;
    const int64_t rw = fullFrame ? W : crop.region_width;
    const int64_t rh = fullFrame ? H : crop.region_height;
    // Left, right, top, bottom: the tensors run top-down, the region's y upwards.
    const std::vector<int64_t> pad{crop.region_x, W - crop.region_r, H - crop.region_t, crop.region_y};
    // Handed on: released with this stage, as the composite takes its place.
    const at::Tensor result = std::move(region.result);
    const at::Tensor& tensor_mask = keymix.tensor_mask;

    // A region-sized tensor that missed the region would otherwise broadcast silently.
    requireSizes(result, {1, 3, rh, rw}, "the result");
    requireSizes(tensor_mask, {1, 1, rh, rw}, "the keymix matte");
    requireSizes(frame.tensor_image_orig, {1, 3, H, W}, "the input image");
    if (!fullFrame && ctx.debug) {
        const std::vector<int64_t> paddedResult{1, 3, H, W};
        const std::vector<int64_t> paddedMatte{1, 1, H, W};
        *ctx.debug << "Process region, padded up to result sizes: " << c10::IntArrayRef(paddedResult) << std::endl;
        *ctx.debug << "Process region, padded up to tensor_mask sizes: " << c10::IntArrayRef(paddedMatte)
                  << std::endl;
    }

    // The composite is formed inside the region alone: outside it the padded result and
    // matte are 0, where the composite gives input 0's pixels back bit for bit. So no
    // frame-sized copy is made beyond the flip of the input that the region goes into.
    const at::Tensor& orig = frame.tensor_image_orig;
    const at::Tensor origRegion = fullFrame ? orig : orig.narrow(3, crop.region_x, rw).narrow(2, H - crop.region_t, rh);
    at::Tensor composite = result;
    if (settings.keymix) {
        const at::Tensor& m = tensor_mask;
        // Where the matte is 0 the input passes bit for bit.
        composite = at::where(m > 0, m * result + (1 - m) * origRegion, origRegion);
    } else if (!fullFrame) {
        at::Tensor region_matte = at::ones({1, 3, rh, rw}, orig.options());
        composite = at::where(region_matte > 0, region_matte * result + (1 - region_matte) * origRegion, origRegion);
    }

    // Rows bottom-up from here, as the plane holds them.
    at::Tensor out;
    if (fullFrame) {
        out = at::flip(composite, {2});
    } else {
        out = at::flip(orig, {2});
        out.narrow(2, crop.region_y, rh).narrow(3, crop.region_x, rw).copy_(at::flip(composite, {2}));
    }

    at::Tensor matte;  // the keymix matte over the whole box, where something reads it there
    if (entry.alphaMatte || settings.keymix_visualize)
        matte = fullFrame ? tensor_mask : at::constant_pad_nd(tensor_mask, pad, 0);

    if (entry.alphaMatte) {
        at::Tensor m = settings.output_matte_binary ? (matte > 0).to(at::kFloat) : matte;
        finished.matte_out = at::flip(m, {2});
    }

    if (settings.keymix_visualize) {
        using namespace at::indexing;
        at::Tensor overlay = matte.repeat({1, 3, 1, 1});
        overlay.index_put_({0, Slice(1, 3), Slice(), Slice()}, 0);
        out = out + 0.1 * at::flip(overlay, {2});
    }

    // Until colour matching has produced its correction image there is nothing to show.
    if (settings.color_matching && settings.color_visualize && region.tensor_regionfill.defined()) {
        at::Tensor fill = region.tensor_regionfill;
        if (!fullFrame) {
            fill = at::constant_pad_nd(fill, pad, 0);
            if (ctx.debug)
                *ctx.debug << "Process region, padded up to tensor_regionfill sizes: " << fill.sizes() << std::endl;
        }
        requireSizes(fill, {1, 3, H, W}, "the colour correction");
        out = at::flip(fill, {2});
    }

    finished.result = out;
}

void writeOutPlane(RenderContext& ctx, const PassEntry& entry, const Composite& composite, ImagePlane& plane)
{
    // Everything that can fail short of the host's own fetch comes before the plane is touched.
    at::Tensor out = composite.result.to(at::kCPU, at::kFloat).contiguous();
    requireSizes(out, {1, 3, entry.H, entry.W}, "the result");
    at::Tensor matte;
    if (entry.alphaMatte && plane.channels().contains(Chan_Alpha)) {
        matte = composite.matte_out.to(at::kCPU, at::kFloat).contiguous();
        requireSizes(matte, {1, 1, entry.H, entry.W}, "the output matte");
    }

    // Alpha and every channel not processed keep input 0's pixels.
    DD::Image::Iop* input = ctx.host.image();
    if (!input) throw std::runtime_error("input 0 is missing");
    plane.makeWritable();
    input->fetchPlane(plane);
    plane.makeWritable();
    for (size_t k = 0; k < entry.chosen.size(); ++k)
        copyChannelBlock(plane, entry.chosen[k], out.select(0, 0).select(0, static_cast<int64_t>(k)));
    // Last, so that it wins over a result written into alpha.
    if (matte.defined()) copyChannelBlock(plane, Chan_Alpha, matte);
}

}  // namespace

StageOutcome finish(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry, const Frame& frame,
                    const Crop& crop, RegionResult&& region, const KeymixMatte& keymix, const ImagePlane& plane,
                    Composite& out)
{
    return runStage(ctx, Stage::Finishing, [&] {
        checkPlane(ctx, entry, plane);
        composite(settings, ctx, entry, frame, crop, region, keymix, out);
    });
}

StageOutcome writeOut(RenderContext& ctx, const PassEntry& entry, const Composite& composite, ImagePlane& plane)
{
    return runStage(ctx, Stage::WriteOut, [&] { writeOutPlane(ctx, entry, composite, plane); });
}

}  // namespace zembrix
