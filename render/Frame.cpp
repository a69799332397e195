/*
 * Turns the host's image and matte into tensors and cuts both to the region to be processed. The
 * frame and the matte are fetched separately, each flipped from the host's bottom-up rows; the
 * region is then measured on the flipped matte, and one set of bounds slices both tensors so that
 * they stay aligned. Host calls and tensor work run inside runStage, and an outcome other than
 * Done is returned at once, so no later step works on a half-made value.
 */
#include "render/Frame.h"

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "render/Matte.h"
#include "render/Region.h"
#include "render/Stage.h"

namespace zembrix {

using namespace DD::Image;

StageOutcome allocateFrame(RenderContext& ctx, const PassEntry& entry, Frame& out)
{
    const int n = static_cast<int>(entry.chosen.size());
    ChannelSet channels;
    for (Channel c : entry.chosen) channels += c;
    // Unpacked, so each channel is one contiguous H * W block in the order a [1, 3, H, W] tensor
    // expects; the wrap and the block copies below both depend on it.
    ImagePlane input(entry.box, false, channels, n);
    const StageOutcome fetched = runStage(ctx, Stage::FrameAllocation, [&] {
        DD::Image::Iop* image = ctx.host.image();
        if (!image) throw std::runtime_error("input 0 is missing");
        image->fetchPlane(input);
    });
    if (fetched != StageOutcome::Done) return fetched;
    if (ctx.host.aborted()) return StageOutcome::Aborted;

    return runStage(ctx, Stage::FrameAllocation, [&] {
        const float* pixels = input.readable();
        if (ctx.host.aborted()) return StageOutcome::Aborted;
        const int64_t H = entry.H, W = entry.W, plane = H * W;
        at::Tensor frame;
        if (n == 3) {
            // Only read before the flip below copies it.
            frame = at::from_blob(const_cast<float*>(pixels), {1, 3, H, W}, at::kFloat);
        } else {
            frame = at::empty({1, 3, H, W}, at::kFloat);
            float* slots = frame.data_ptr<float>();
            // Slots past the last chosen channel repeat the first one: with n = 2 the slots take
            // source planes 0, 1, 0, and with n = 1 they take 0, 0, 0.
            for (int k = 0; k < 3; ++k)
                std::memcpy(slots + k * plane, pixels + (k < n ? k : 0) * plane, sizeof(float) * size_t(plane));
        }
        // A wrapped frame borrows the memory of `input`, which is gone once this function returns;
        // the flip allocates its own storage, so the stored tensor outlives it.
        const at::Tensor tensor_image = frame.flip({2});
        out.tensor_image_orig = tensor_image.detach();
        return StageOutcome::Done;
    });
}

StageOutcome fetchTopDownMatte(RenderContext& ctx, Stage stage, const Box& box, at::Tensor& matte)
{
    // The flip and clamp lie between stages; they fail under the matte stage's message.
    return runStage(ctx, stage, [&] {
        if (ctx.debug) *ctx.debug << "Got a mask connected" << std::endl;
        Iop* input = ctx.host.matte();
        if (!input) throw std::runtime_error("the matte input is gone");
        // The flip makes a tensor of its own, so the clamp can work in place.
        matte = fetchAlignedMatte(*input, box, ctx.debug).flip({2}).clamp_(0.0, 1.0);
    });
}

StageOutcome alignMatte(RenderContext& ctx, const PassEntry& entry, AlignedMatte& out)
{
    const StageOutcome fetched = fetchTopDownMatte(ctx, Stage::MatteProcessing, entry.box, out.tensor_mask);
    if (fetched != StageOutcome::Done) return fetched;
    return ctx.host.aborted() ? StageOutcome::Aborted : StageOutcome::Done;
}

StageOutcome narrowToRegion(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            const Frame& frame, AlignedMatte&& matte, Crop& crop, CroppedMatte& cropped)
{
    const bool fullFrame = settings.process == ProcessMode::FullFrame;
    const at::Tensor& tensor_image = frame.tensor_image_orig;
    at::Tensor& tensor_mask = matte.tensor_mask;
    // Full frame keeps this whole-box region, already box-relative.
    Region region{0, 0, entry.W, entry.H};
    // Measuring and clamping lie between stages; they fail under the narrowing's message.
    const StageOutcome measured = runStage(ctx, Stage::SubRegionNarrowing, [&] {
            // Clamped first, because the minimum length is derived from the scale actually used.
            crop.scale = clampedScale(settings.process_scale);
            const int length = minLength(crop.scale);
            if (fullFrame) {
                if (ctx.debug) *ctx.debug << "Using min_length: " << length << std::endl;
                return;
            }
            const Region absolute = measureProcessRegion(settings, tensor_mask, true, entry.box);
            if (ctx.debug) *ctx.debug << "Using min_length: " << length << std::endl;
            region =
                clampToBox(absolute, Region{entry.box.x(), entry.box.y(), entry.box.r(), entry.box.t()}, length);
        });
    if (measured != StageOutcome::Done) return measured;

    crop.setRegion(region);
    if (fullFrame) {
        crop.tensor_image = tensor_image;
        cropped.tensor_mask = std::move(tensor_mask);
        return StageOutcome::Done;
    }

    return runStage(ctx, Stage::SubRegionNarrowing, [&] {
        // Region rows count upwards and tensor rows downwards, so the cut starts at the region's
        // top edge. With H = 1080, region_y = 200 and region_t = 500, it takes 300 rows from row
        // 580, which are y 499 down to 200.
        const int64_t top = entry.H - crop.region_t;
        crop.tensor_image = tensor_image.narrow(3, crop.region_x, crop.region_width).narrow(2, top, crop.region_height);
        cropped.tensor_mask =
            tensor_mask.narrow(3, crop.region_x, crop.region_width).narrow(2, top, crop.region_height);
        // Releases the caller's handle only after both cuts succeeded; the cropped view keeps the
        // storage alive.
        tensor_mask.reset();
        if (ctx.debug) {
            *ctx.debug << "Process region, cropped down to tensor_image sizes: " << crop.tensor_image.sizes()
                       << std::endl;
            *ctx.debug << "Process region, cropped down to tensor_mask sizes: " << cropped.tensor_mask.sizes()
                       << std::endl;
        }
    });
}

}  // namespace zembrix
