#pragma once

// The arithmetic of the tiled upscaling: how the process-size result is cut into
// overlapping patches, where each upscaled patch lands, and the weights it is blended
// with. Plain numbers only, so that every rule can be checked without a network.

#include <vector>

namespace zembrix {

// The cut of the process-size result for one upscaling run. Sizes are in process pixels
// unless named _out (upscaled pixels) or target_.
struct PatchGeometry {
    int f = 1;
    int target_width = 0;
    int target_height = 0;
    float scale_x = 1.0f;
    float scale_y = 1.0f;

    int base_overlap = 0;
    int base_padding = 0;

    // Per axis: 0, 0 and the whole side when the side is shorter than the max size.
    int pad_x = 0;
    int overlap_x = 0;
    int patch_width = 0;  // refined
    int pad_y = 0;
    int overlap_y = 0;
    int patch_height = 0;  // refined

    int patches_x = 0;
    int patches_y = 0;

    int pad_out_x = 0;
    int pad_out_y = 0;
    int overlap_out_x = 0;
    int overlap_out_y = 0;
};

// The cut for a result of process_width x process_height at factor f, from the knobs
// qvr_max_size, qvr_overlap and qvr_padding. Throws std::runtime_error when a cut axis
// would not advance (a patch no longer than its overlap, which qvr_max_size of 4 or less
// gives).
PatchGeometry patchGeometry(int process_width, int process_height, int qvr_max_size, int qvr_overlap, int qvr_padding,
                            int f);

// One patch along one axis: [start, end) in process pixels.
struct Span {
    int start = 0;
    int end = 0;
    bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};

// The patches along one axis, in order. A patch that reaches the far edge ends the list
// early, so it may hold fewer than `count` entries. `patch` must exceed `overlap`.
std::vector<Span> patchSpans(int length, int patch, int overlap, int count);

// A process-pixel offset or length in upscaled pixels: a single-precision product,
// truncated.
int toOutput(int value, float scale);

// Whether the debug patch knob skips patch p (counted over all rows from 0): only while
// debug is on, every p at or past qvr_debug_patch, both read as unsigned, so a negative
// knob skips none.
bool debugPatchSkipped(bool debug, int p, int qvr_debug_patch);

// Where a patch sits in the grid; decides which of its edges cross-fade.
struct PatchPlace {
    bool first_row = true;
    bool last_row = true;
    bool first_col = true;
    bool last_col = true;
};

// The blend weights of one upscaled patch of out_width x out_height, row-major with rows
// top-down (element r * out_width + c). A later patch rises from 0 over the shared band,
// an earlier one fades out only where the later one is already whole.
std::vector<float> patchMask(int out_width, int out_height, int pad_out_x, int pad_out_y, int overlap_out_x,
                             int overlap_out_y, const PatchPlace& place);

}  // namespace zembrix
