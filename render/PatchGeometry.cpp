/*
 * Plans how an image is cut into overlapping patches for upscaling and how strongly each output
 * pixel of a patch counts. patchGeometry settles overlap and padding first, cuts each axis with
 * them, then scales both to output pixels. patchSpans turns one axis's patch, overlap and count
 * into start and end positions in process pixels, while patchMask works in output pixels and
 * multiplies a row weight by a column ramp. The functions share no state, so the caller must hand
 * the values of one axis on together.
 */
#include "render/PatchGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace zembrix {

namespace {

// The cut of one axis, in process pixels. An uncut side keeps pad and overlap at 0, which later
// gives it a mask without ramps.
struct Axis {
    int pad = 0;
    int overlap = 0;
    int patch = 0;
    int count = 0;
};

// A side shorter than the max size goes through in one piece, without overlap or padding.
Axis cutAxis(int length, int qvr_max_size, int base_overlap, int base_padding)
{
    Axis a;
    if (length >= qvr_max_size) {
        a.pad = base_padding;
        a.overlap = base_overlap;
        a.patch = qvr_max_size;
    } else {
        a.patch = length;
    }
    // Each patch advances by its length less the overlap. A max size of 4 with the minimum overlap
    // of 4 gives 0 and throws below, as does a side of length 0.
    const int step = a.patch - a.overlap;
    if (step < 1) {
        // Left alone this would divide by zero or run no patch and hand on a black image.
        std::ostringstream o;
        o << "Upscaling patches of " << a.patch << " pixels with an overlap of " << a.overlap
          << " do not advance; the max size must be larger than the overlap";
        throw std::runtime_error(o.str());
    }
    // For a length of 1000, a max size of 512 and an overlap of 32, the step is 480 and the count
    // 3. The patch then shrinks to ceil((96 + 1000) / 3) = 366, so the patches are of similar
    // length instead of two full ones and a sliver.
    a.count = static_cast<int>(std::ceil(static_cast<float>(length) / static_cast<float>(step)));
    // Spread the side evenly over the patches: the last one then ends on the edge.
    if (a.count > 1)
        a.patch = static_cast<int>(
            std::ceil(static_cast<float>(a.overlap * a.count + length) / static_cast<float>(a.count)));
    return a;
}

// Weight of output row r: 0 over the leading pad, a rise up to overlap - pad, then 1, then a fade
// that starts pad rows before the end. The first row of patches has no rise and the last no fade,
// so the image's outer edges keep full weight. With pad 0 and first_row set, every row gets 1.
float rowWeight(int r, int out_height, int pad, int overlap, const PatchPlace& place)
{
    const int rise_end = overlap - pad;
    // With 128 rows and a pad of 8, the fade runs from 1 at row 120 to 0 at row 123, and the rows
    // after that stay 0. With an overlap of 32, the next patch starts at row 96 and reaches full
    // weight at row 120, just as this fade begins, so the two weights do not sum to 1 across the
    // overlap.
    const int fade_start = out_height - pad;
    const int fade_end = out_height - pad / 2 - 1;
    auto fade = [&] {
        return 1.0f - static_cast<float>(r - fade_start) / static_cast<float>(fade_end - fade_start);
    };
    if (place.first_row) {
        if (r > fade_end)
            return 0.0f;
        if (r < fade_start)
            return 1.0f;
        return fade();
    }
    float a;
    if (r < pad)
        a = 0.0f;
    else if (r >= rise_end)
        a = 1.0f;
    else
        a = static_cast<float>(r - pad) / static_cast<float>(rise_end - pad);
    if (!place.last_row) {
        // The fade replaces the rise where both apply.
        if (r > fade_end)
            a = 0.0f;
        else if (r >= fade_start)
            a = fade();
    }
    return a;
}

float rising(int c, int pad, int rise_end, float a)
{
    return (static_cast<float>(c - pad) / static_cast<float>(rise_end - pad)) * a;
}

// The product is taken in double and rounded to float once, unlike the row fade, so sharing one
// formula between them could change the last bits of a mask.
float falling(int c, int fade_start, int fade_end, float a)
{
    const float q = static_cast<float>(c - fade_start) / static_cast<float>(fade_end - fade_start);
    return static_cast<float>((1.0 - static_cast<double>(q)) * static_cast<double>(a));
}

}  // namespace

PatchGeometry patchGeometry(int process_width, int process_height, int qvr_max_size, int qvr_overlap, int qvr_padding,
                            int f)
{
    PatchGeometry g;
    g.f = f;
    g.target_width = f * process_width;
    g.target_height = f * process_height;
    g.scale_x = static_cast<float>(g.target_width) / static_cast<float>(process_width);
    g.scale_y = static_cast<float>(g.target_height) / static_cast<float>(process_height);

    // The overlap is capped at 1 / 2.5 of the max size: a max size of 100 allows at most 40.
    // Anything below 4, zero and negative values included, becomes 4 with a padding of 2, whatever
    // padding was asked for.
    const double raw_overlap = std::min(qvr_max_size / 2.5, static_cast<double>(qvr_overlap));
    if (raw_overlap < 4) {
        g.base_overlap = 4;
        g.base_padding = 2;
    } else {
        g.base_overlap = static_cast<int>(raw_overlap);
        // Padding stays between 2 and half the overlap. That keeps the start of the rise in the
        // masks from passing its end.
        g.base_padding =
            static_cast<int>(std::max(2.0, std::min(g.base_overlap * 0.5, static_cast<double>(qvr_padding))));
    }

    const Axis x = cutAxis(process_width, qvr_max_size, g.base_overlap, g.base_padding);
    const Axis y = cutAxis(process_height, qvr_max_size, g.base_overlap, g.base_padding);
    g.pad_x = x.pad;
    g.overlap_x = x.overlap;
    g.patch_width = x.patch;
    g.patches_x = x.count;
    g.pad_y = y.pad;
    g.overlap_y = y.overlap;
    g.patch_height = y.patch;
    g.patches_y = y.count;

    g.pad_out_x = toOutput(g.pad_x, g.scale_x);
    g.pad_out_y = toOutput(g.pad_y, g.scale_y);
    g.overlap_out_x = toOutput(g.overlap_x, g.scale_x);
    g.overlap_out_y = toOutput(g.overlap_y, g.scale_y);
    return g;
}

std::vector<Span> patchSpans(int length, int patch, int overlap, int count)
{
    const int step = patch - overlap;
    if (step < 1)
        throw std::invalid_argument("patchSpans: the patch must be longer than its overlap");
    std::vector<Span> spans;
    for (int i = 0; i < count; ++i) {
        // With length 1000, patch 366 and overlap 32 the spans are 0 to 366, 334 to 700 and 668 to
        // 1000. The last would reach 1034 and is cut at the edge, so it can be shorter than the
        // patch.
        const int start = i * step;
        const bool last = i == 0 ? step >= length : start + patch >= length;
        spans.push_back({start, last ? length : start + patch});
        if (last)
            break;
    }
    return spans;
}

// The cast drops the fraction, so a scaled 7.9 becomes 7.
int toOutput(int value, float scale) { return static_cast<int>(static_cast<float>(value) * scale); }

bool debugPatchSkipped(bool debug, int p, int qvr_debug_patch)
{
    // Patches from qvr_debug_patch on are skipped: a value of 3 lets 0, 1 and 2 run. A negative
    // value turns into a huge unsigned number, so no patch with an index from 0 up is skipped.
    return debug && static_cast<std::uint32_t>(p) >= static_cast<std::uint32_t>(qvr_debug_patch);
}

std::vector<float> patchMask(int out_width, int out_height, int pad_out_x, int pad_out_y, int overlap_out_x,
                             int overlap_out_y, const PatchPlace& place)
{
    const int rise_end = overlap_out_x - pad_out_x;
    const int fade_start = out_width - pad_out_x;
    const int fade_end = out_width - pad_out_x / 2 - 1;

    std::vector<float> mask(static_cast<size_t>(out_width) * static_cast<size_t>(out_height));
    for (int r = 0; r < out_height; ++r) {
        const float a = rowWeight(r, out_height, pad_out_y, overlap_out_y, place);
        float* row = mask.data() + static_cast<size_t>(r) * static_cast<size_t>(out_width);
        for (int c = 0; c < out_width; ++c) {
            float w;
            if (place.first_col) {
                if (c < fade_start)
                    w = a;
                else if (c <= fade_end)
                    w = falling(c, fade_start, fade_end, a);
                else
                    w = 0.0f;
            } else if (place.last_col) {
                if (c < pad_out_x)
                    w = 0.0f;
                else if (c < rise_end)
                    w = rising(c, pad_out_x, rise_end, a);
                else
                    w = a;
            } else {
                // In a middle column the rise is tested before the fade and wins where they meet,
                // the reverse of the order in rowWeight.
                if (c < pad_out_x)
                    w = 0.0f;
                else if (c < rise_end)
                    w = rising(c, pad_out_x, rise_end, a);
                else if (c > fade_end)
                    w = 0.0f;
                else if (c < fade_start)
                    w = a;
                else
                    w = falling(c, fade_start, fade_end, a);
            }
            row[c] = w;
        }
    }
    return mask;
}

}  // namespace zembrix
