/*
 * Brings the network's result from process size back to region size and hands it on decoded and on
 * the CPU. returnToRegion runs this as one stage and calls upscaleToRegionSize, which leaves the
 * tensor alone at scale 1, resizes it, or lets upscaleByPatches run the upscaling network over
 * overlapping patches. An abort between patches travels back through all three as a return value,
 * and the stage's output is then not filled.
 */
#include "render/ReturnToRegion.h"

#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <torch/torch.h>

#include "render/PatchGeometry.h"
#include "render/LogC3.h"
#include "render/Resize.h"

namespace zembrix {

namespace {

// Runs the upscaling network patch by patch and cross-fades the patches into one image of
// f times the result's size; `out` receives it at the region's size. False on an abort.
StageOutcome upscaleByPatches(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                              const Crop& crop, const at::Tensor& result, at::Tensor& out)
{
    const int process_width = static_cast<int>(result.size(3));
    const int process_height = static_cast<int>(result.size(2));
    const int f = ctx.networks.upscaleFactor;
    const int target_width = f * process_width;
    const int target_height = f * process_height;
    if (ctx.debug) {
        *ctx.debug << "Run the model_upscale model, input resolution: " << process_width << "x" << process_height
                  << "\n"
                  << "Target resolution (" << f << "x): " << target_width << "x" << target_height << "\n"
                  << "Final target resolution (rescaled again): " << crop.region_width << "x"
                  << crop.region_height << "\n";
    }

    // Starts at zero because every patch is blended over what is already there. Where a skipped
    // debug patch has no neighbour covering it, the zeros stay visible.
    at::Tensor full_res_result =
        torch::zeros({1, 3, target_height, target_width}, at::TensorOptions().dtype(at::kFloat).device(entry.device));

    const PatchGeometry g = patchGeometry(process_width, process_height, settings.qvr_max_size, settings.qvr_overlap,
                                          settings.qvr_padding, f);
    if (ctx.debug)
        *ctx.debug << "Inference runs: " << g.patches_x * g.patches_y << " (" << g.patches_x << " x " << g.patches_y
                  << ")\n";
    // The lists may be shorter than patches_x and patches_y, so the loops and the last-row and
    // last-column tests below use the lists' own sizes.
    const std::vector<Span> cols = patchSpans(process_width, g.patch_width, g.overlap_x, g.patches_x);
    const std::vector<Span> rows = patchSpans(process_height, g.patch_height, g.overlap_y, g.patches_y);

    int p = 0;
    for (size_t yi = 0; yi < rows.size(); ++yi) {
        // p advances in the loop header, so a skipped patch still uses up its number and the
        // numbering matches the debug knob.
        for (size_t xi = 0; xi < cols.size(); ++xi, ++p) {
            const Span& sx = cols[xi];
            const Span& sy = rows[yi];
            if (ctx.debug)
                *ctx.debug << "Patch: " << p << ", region: " << sx.start << ", " << sy.start << " - " << sx.end << ", "
                          << sy.end << "\n";
            if (debugPatchSkipped(settings.debug, p, settings.qvr_debug_patch))
                continue;

            const at::Tensor patch = result.narrow(3, sx.start, sx.end - sx.start).narrow(2, sy.start, sy.end - sy.start);
            const at::Tensor upscale_patch = ctx.networks.model_upscale.forward({patch}).toTensor().clamp(0, 1);
            // Checked after each network run, so an abort waits for one patch at most; `out` has
            // not been assigned yet.
            if (ctx.host.aborted()) return StageOutcome::Aborted;
            if (ctx.debug)
                *ctx.debug << "    * Inference tensor shape: " << upscale_patch.sizes() << "\n";

            // The size is read from the network's answer, so the mask matches the patch even if
            // the answer is not f times the input. Whether it fits the frame is checked further
            // down.
            const int out_height = static_cast<int>(upscale_patch.size(2));
            const int out_width = static_cast<int>(upscale_patch.size(3));
            const int x0_out = toOutput(sx.start, g.scale_x);
            const int y1_out = toOutput(sy.end, g.scale_y);

            PatchPlace place;
            place.first_row = yi == 0;
            place.last_row = yi + 1 == rows.size();
            place.first_col = xi == 0;
            place.last_col = xi + 1 == cols.size();
            std::vector<float> weights = patchMask(out_width, out_height, g.pad_out_x, g.pad_out_y, g.overlap_out_x,
                                                   g.overlap_out_y, place);
            // from_blob only borrows the memory of `weights`, which dies at the end of this
            // iteration. The forced copy gives the mask its own storage even on the CPU, where a
            // plain conversion could return the borrowed tensor.
            const at::Tensor upscale_patch_mask =
                torch::from_blob(weights.data(), {1, 1, out_height, out_width}, at::kFloat)
                    .to(entry.device, /*non_blocking=*/false, /*copy=*/true);
            if (ctx.debug)
                *ctx.debug << "    * upscale_patch sizes (before padding): " << upscale_patch.sizes() << "\n";

            // The patch's left edge sits at x0_out and its bottom edge at y1_out. Outside
            // that rectangle a frame-sized mask would be 0, so the blend is done inside it
            // alone: same pixels, without two frame-sized tensors per patch.
            const int top = y1_out - out_height;
            // Tested before the narrow calls because narrow reads a negative start as counted from
            // the end, which could blend the patch into the wrong rows. With scale_y 4, a patch
            // ending at row 50 ends at 200, so an answer 256 rows high would give top = -56.
            if (x0_out < 0 || top < 0 || x0_out + out_width > target_width || y1_out > target_height) {
                std::ostringstream o;
                o << "The upscaling network returned " << upscale_patch.sizes() << " for a patch of "
                  << sx.end - sx.start << "x" << sy.end - sy.start << ", which does not fit the " << target_width
                  << "x" << target_height << " result";
                throw std::runtime_error(o.str());
            }
            if (ctx.debug) {
                // These shapes exist only for the log; no tensors of this size are made.
                const std::vector<int64_t> paddedPatch{upscale_patch.size(0), upscale_patch.size(1), target_height,
                                                       target_width};
                const std::vector<int64_t> paddedMask{1, 1, target_height, target_width};
                *ctx.debug << "    * upscale_patch sizes (after padding): " << c10::IntArrayRef(paddedPatch) << "\n"
                          << "    * upscale_patch_mask sizes (after padding): " << c10::IntArrayRef(paddedMask)
                          << "\n"
                          << "    * Composite the patch on the full res result tensor: "
                          << full_res_result.sizes() << "\n";
            }
            // `under` is a view, so the in-place calls write straight into full_res_result. With
            // weight 0.25, an old value of 0.8 and a patch value of 0.4 give 0.6 + 0.1 = 0.7.
            at::Tensor under = full_res_result.narrow(2, top, out_height).narrow(3, x0_out, out_width);
            under.mul_(1 - upscale_patch_mask).add_(upscale_patch * upscale_patch_mask);
        }
    }

    // The process size is truncated and f need not undo the scale, so the sizes often differ: a
    // side of 1001 at scale 0.5 runs at 500, and a factor of 2 gives 1000, which is resized to
    // 1001.
    if (full_res_result.size(2) != crop.region_height || full_res_result.size(3) != crop.region_width) {
        if (ctx.debug)
            *ctx.debug << "* Scaling the upscale result to the target original resolution: " << crop.region_width
                      << "x" << crop.region_height << "\n";
        out = resizeBilinear(full_res_result, crop.region_height, crop.region_width);
        if (ctx.debug)
            *ctx.debug << "* Final rescale to resolution: " << out.size(3) << "x" << out.size(2) << "\n";
    } else {
        out = full_res_result;
    }
    return StageOutcome::Done;
}

}  // namespace

StageOutcome upscaleToRegionSize(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                                 const Crop& crop, at::Tensor& result)
{
    // At scale 1 the result already has the region's size, so the upscaling network is not run
    // even when qvr_upscale is on.
    if (crop.scale == 1.0f) return StageOutcome::Done;
    if (!settings.qvr_upscale) {
        result = resizeBilinear(result, crop.region_height, crop.region_width);
        return StageOutcome::Done;
    }
    at::Tensor out;
    if (upscaleByPatches(settings, ctx, entry, crop, result, out) == StageOutcome::Aborted)
        return StageOutcome::Aborted;
    // Replaced only after every patch is done; on an abort the caller's tensor is still the
    // process-size one.
    result = out;
    return StageOutcome::Done;
}

StageOutcome returnToRegion(const RenderSettings& settings, RenderContext& ctx, const PassEntry& entry,
                            const Crop& crop, NetworkOutput&& answer, RegionResult& out)
{
    return runStage(ctx, Stage::Upscaling, [&] {
        // A reference into the caller's object, so the upscaled tensor replaces the process-size
        // one there instead of living beside it.
        at::Tensor& result = answer.result;
        const StageOutcome upscaled = upscaleToRegionSize(settings, ctx, entry, crop, result);
        if (upscaled != StageOutcome::Done) return upscaled;
        out.result = decodeLogC3(result.cpu());
        // `answer` is an rvalue reference and nothing has been moved out of it, so without this
        // reset the caller's object would keep the tensor alive through the later stages.
        result.reset();
        return StageOutcome::Done;
    });
}

}  // namespace zembrix
