// The return to region size: the patch cut, the blend weights, and the stage itself with
// a settings struct and a recording host.
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "render/LogC3.h"
#include "render/MainPass.h"
#include "render/PatchGeometry.h"
#include "render/ReturnToRegion.h"
#include "support/StageTest.h"
#include "support/TestNetworks.h"

using zembrix::PatchGeometry;
using zembrix::PatchPlace;
using zembrix::Span;

namespace {

// ---------------------------------------------------------------------------------------
// The cut

struct GeometryCase {
    // The table below fills these fields by position, so their order must match its rows. The
    // arguments of patchGeometry come first, then the expected fields of its result, then the
    // spans that patchSpans makes from them.
    const char* name;
    int process_width, process_height, max_size, overlap, padding, f;
    // The knob values after limiting, before an axis decides whether it is cut. They keep their
    // values on an uncut axis, while pad_x and overlap_x or pad_y and overlap_y become 0 there.
    int base_overlap, base_padding;
    // patches_x is an upper bound on the spans and not their number: the row of 61 pixels expects
    // 3 here but has two spans, because the second already reaches the edge.
    int pad_x, overlap_x, patch_width, patches_x;
    int pad_y, overlap_y, patch_height, patches_y;
    // The same paddings and overlaps in pixels of the upscaled image, that is, multiplied by f: an
    // overlap of 25 is 50 at 2x and 100 at 4x.
    int pad_out_x, overlap_out_x, pad_out_y, overlap_out_y;
    // Spans are half-open, in pixels of the image before upscaling.
    std::vector<Span> cols, rows;
};

// Three patches share 1000 columns: 1000 / 3 rounded up is the step of 334, and adding the overlap
// of 25 gives the patch width of 359. The last patch would end at 1027 and is cut off at 1000.
const std::vector<Span> kDefaultCols{{0, 359}, {334, 693}, {668, 1000}};
// Two patches share 600 rows: the step is 300 and the patch height 300 + 25 = 325, with the last
// patch cut off at 600.
const std::vector<Span> kDefaultRows{{0, 325}, {300, 600}};
// With an overlap of 4 the steps stay at 334 and 300, since they come from the side and the number
// of patches. Only the patches get shorter: 338 columns and 304 rows.
const std::vector<Span> kSmallOverlapCols{{0, 338}, {334, 672}, {668, 1000}};
const std::vector<Span> kSmallOverlapRows{{0, 304}, {300, 600}};

// The patch counts fit the side divided by max size minus overlap, rounded up: 1000 / 375 gives 3,
// 400 / 375 gives 2. The overlap is held between 4 and max / 2.5, so 400 allows 160 and 50 allows
// 20. With max size 5 the overlap is 4 and the step 1, the smallest that still advances. There the
// side of 5 gets a second patch [1, 5) although the first one already ends at 5.
const GeometryCase kGeometryCases[] = {
    {"1000x600 at 2x with the default knobs", 1000, 600, 400, 25, 4, 2,  //
     25, 4, 4, 25, 359, 3, 4, 25, 325, 2, 8, 50, 8, 50, kDefaultCols, kDefaultRows},
    {"the 4x network scales the output paddings and overlaps by 4", 1000, 600, 400, 25, 4, 4,  //
     25, 4, 4, 25, 359, 3, 4, 25, 325, 2, 16, 100, 16, 100, kDefaultCols, kDefaultRows},
    {"a side of exactly the max size is already cut in two", 400, 400, 400, 25, 4, 2,  //
     25, 4, 4, 25, 225, 2, 4, 25, 225, 2, 8, 50, 8, 50, {{0, 225}, {200, 400}}, {{0, 225}, {200, 400}}},
    {"a side one below the max size is one patch without overlap or padding", 399, 399, 400, 25, 4, 2,  //
     25, 4, 0, 0, 399, 1, 0, 0, 399, 1, 0, 0, 0, 0, {{0, 399}}, {{0, 399}}},
    {"the axes are decided apart: 1000x300 is one row of three", 1000, 300, 400, 25, 4, 2,  //
     25, 4, 4, 25, 359, 3, 0, 0, 300, 1, 8, 50, 0, 0, kDefaultCols, {{0, 300}}},
    {"an overlap below 4 becomes 4 with a padding of 2, whatever the padding says", 1000, 600, 400, 3, 20, 2,  //
     4, 2, 2, 4, 338, 3, 2, 4, 304, 2, 4, 8, 4, 8, kSmallOverlapCols, kSmallOverlapRows},
    {"an overlap of 0 likewise", 1000, 600, 400, 0, 20, 2,  //
     4, 2, 2, 4, 338, 3, 2, 4, 304, 2, 4, 8, 4, 8, kSmallOverlapCols, kSmallOverlapRows},
    {"a negative overlap likewise", 1000, 600, 400, -5, 20, 2,  //
     4, 2, 2, 4, 338, 3, 2, 4, 304, 2, 4, 8, 4, 8, kSmallOverlapCols, kSmallOverlapRows},
    {"a max size below 10 gives an overlap of 4 and a padding of 2", 20, 8, 9, 25, 4, 2,  //
     4, 2, 2, 4, 9, 4, 0, 0, 8, 1, 4, 8, 0, 0, {{0, 9}, {5, 14}, {10, 19}, {15, 20}}, {{0, 8}}},
    {"an overlap above max/2.5 is limited to it", 1000, 600, 400, 200, 4, 2,  //
     160, 4, 4, 160, 360, 5, 4, 160, 360, 3, 8, 320, 8, 320,
     {{0, 360}, {200, 560}, {400, 760}, {600, 960}, {800, 1000}}, {{0, 360}, {200, 560}, {400, 600}}},
    {"the padding is limited to half the overlap, truncated", 1000, 600, 400, 25, 20, 2,  //
     25, 12, 12, 25, 359, 3, 12, 25, 325, 2, 24, 50, 24, 50, kDefaultCols, kDefaultRows},
    {"a padding of 0 is raised to 2", 1000, 600, 400, 25, 0, 2,  //
     25, 2, 2, 25, 359, 3, 2, 25, 325, 2, 4, 50, 4, 50, kDefaultCols, kDefaultRows},
    {"a patch that reaches the edge early ends its row", 61, 30, 50, 25, 4, 2,  //
     20, 4, 4, 20, 41, 3, 0, 0, 30, 1, 8, 40, 0, 0, {{0, 41}, {21, 61}}, {{0, 30}}},
    {"a step of one pixel still runs", 7, 3, 5, 25, 4, 2,  //
     4, 2, 2, 4, 5, 7, 0, 0, 3, 1, 4, 8, 0, 0, {{0, 5}, {1, 6}, {2, 7}}, {{0, 3}}},
    {"a first patch spanning the side is the last only when its step does", 5, 3, 5, 25, 4, 2,  //
     4, 2, 2, 4, 5, 5, 0, 0, 3, 1, 4, 8, 0, 0, {{0, 5}, {1, 5}}, {{0, 3}}},
};

// Writes the spans in half-open notation for the failure messages.
std::string spansText(const std::vector<Span>& spans)
{
    std::ostringstream o;
    for (const Span& s : spans) o << "[" << s.start << ", " << s.end << ") ";
    return o.str();
}

// The fields of the geometry are fed straight into patchSpans, as the stage's own cut depends on
// the pair fitting together. A wrong span can therefore come from either function, and the field
// checks before it tell which.
TEST(PatchGeometry, CutsTheResultAsTheKnobsAndTheFactorSay)
{
    for (const GeometryCase& c : kGeometryCases) {
        SCOPED_TRACE(c.name);
        const PatchGeometry g =
            zembrix::patchGeometry(c.process_width, c.process_height, c.max_size, c.overlap, c.padding, c.f);
        EXPECT_EQ(g.target_width, c.f * c.process_width);
        EXPECT_EQ(g.target_height, c.f * c.process_height);
        // Exact comparison is fine here, since small whole numbers have exact float values.
        EXPECT_EQ(g.scale_x, static_cast<float>(c.f));
        EXPECT_EQ(g.scale_y, static_cast<float>(c.f));
        EXPECT_EQ(g.base_overlap, c.base_overlap);
        EXPECT_EQ(g.base_padding, c.base_padding);
        EXPECT_EQ(g.pad_x, c.pad_x);
        EXPECT_EQ(g.overlap_x, c.overlap_x);
        EXPECT_EQ(g.patch_width, c.patch_width);
        EXPECT_EQ(g.patches_x, c.patches_x);
        EXPECT_EQ(g.pad_y, c.pad_y);
        EXPECT_EQ(g.overlap_y, c.overlap_y);
        EXPECT_EQ(g.patch_height, c.patch_height);
        EXPECT_EQ(g.patches_y, c.patches_y);
        EXPECT_EQ(g.pad_out_x, c.pad_out_x);
        EXPECT_EQ(g.overlap_out_x, c.overlap_out_x);
        EXPECT_EQ(g.pad_out_y, c.pad_out_y);
        EXPECT_EQ(g.overlap_out_y, c.overlap_out_y);
        const auto cols = zembrix::patchSpans(c.process_width, g.patch_width, g.overlap_x, g.patches_x);
        const auto rows = zembrix::patchSpans(c.process_height, g.patch_height, g.overlap_y, g.patches_y);
        EXPECT_EQ(cols, c.cols) << spansText(cols);
        EXPECT_EQ(rows, c.rows) << spansText(rows);
    }
}

// Over many sides and knobs: patches never exceed the max size, neighbours share exactly
// the overlap, and the side is covered from 0 to its end.
TEST(PatchGeometry, PatchesCoverEachSideWithinTheMaxSize)
{
    // 5 is the smallest max size that can advance past the minimum overlap of 4, and 10 is the
    // first for which max / 2.5 reaches that minimum, with 9 just below it.
    for (int max_size : {5, 9, 10, 37, 50, 400}) {
        for (int overlap : {-1, 0, 4, 10, 25, 200}) {
            // Each side up to 120 is tried, where the rounding cases are dense, and then every
            // 37th to keep the run short.
            for (int length = 1; length <= 900; length += (length < 120 ? 1 : 37)) {
                // A height of 1 is below each of the max sizes, so only the width is cut.
                const PatchGeometry g = zembrix::patchGeometry(length, 1, max_size, overlap, 4, 2);
                const auto spans = zembrix::patchSpans(length, g.patch_width, g.overlap_x, g.patches_x);
                SCOPED_TRACE(::testing::Message() << "max " << max_size << ", overlap " << overlap << ", side "
                                                  << length << ": " << spansText(spans));
                // These two are assertions because front() and back() below need at least one
                // span.
                ASSERT_FALSE(spans.empty());
                ASSERT_LE(static_cast<int>(spans.size()), g.patches_x);
                EXPECT_LE(g.patch_width, max_size);
                EXPECT_EQ(spans.front().start, 0);
                EXPECT_EQ(spans.back().end, length);
                for (size_t i = 0; i < spans.size(); ++i) {
                    EXPECT_GT(spans[i].end, spans[i].start);
                    EXPECT_LE(spans[i].end - spans[i].start, g.patch_width);
                    if (i > 0) {
                        // Cutting off at the side's end changes only a span's end, not its start,
                        // so the last pair shares the full overlap too. An uncut side has a single
                        // span and does not get here.
                        EXPECT_EQ(spans[i - 1].end - spans[i].start, g.overlap_x);
                    }
                }
            }
        }
    }
}

// The overlap cannot go below 4, so a max size of 4 leaves a step of 0 and the patches would stay
// in place; smaller values would step backwards. One cut axis is enough for the refusal: at 3x10
// the width stays whole, but the height is cut.
TEST(PatchGeometry, RefusesACutThatWouldNotAdvance)
{
    struct Case {
        const char* name;
        int width, height, max_size;
    };
    const Case refused[] = {
        {"max size 4", 10, 10, 4},
        {"max size 1", 10, 10, 1},
        {"max size 0", 10, 10, 0},
        {"negative max size", 10, 10, -3},
        {"only the height is cut", 3, 10, 4},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(zembrix::patchGeometry(c.width, c.height, c.max_size, 25, 4, 2), std::runtime_error);
    }
    // Sides shorter than the max size are not cut, so even a max size of 4 is fine there.
    const PatchGeometry g = zembrix::patchGeometry(3, 3, 4, 25, 4, 2);
    EXPECT_EQ(g.patches_x, 1);
    EXPECT_EQ(g.patches_y, 1);
    // patchSpans checks its own arguments: a patch of 4 with an overlap of 4 has no step. It
    // throws a different type, which does not derive from the runtime_error of patchGeometry.
    EXPECT_THROW(zembrix::patchSpans(10, 4, 4, 3), std::invalid_argument);
}

// Patch numbers start at 0, so the knob's value is also the number of patches that run: 2 lets
// patches 0 and 1 run, 0 lets none run. A negative knob, or debug off, skips nothing.
TEST(PatchGeometry, TheDebugPatchKnobSkipsEveryPatchFromItsValueOnWhileDebugIsOn)
{
    struct Case {
        bool debug;
        int p, knob;
        bool skipped;
    };
    const Case cases[] = {
        {true, 0, -1, false}, {true, 1000, -1, false}, {true, 7, -5, false}, {true, 0, 0, true},
        {true, 5, 0, true},   {true, 1, 2, false},     {true, 2, 2, true},   {true, 3, 2, true},
        {false, 0, 0, false}, {false, 5, 2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zembrix::debugPatchSkipped(c.debug, c.p, c.knob), c.skipped)
            << "debug " << c.debug << ", patch " << c.p << ", knob " << c.knob;
}

// ---------------------------------------------------------------------------------------
// The blend weights

struct Mask {
    int width;
    int height;
    // One weight for each output pixel, row after row.
    std::vector<float> w;
    // The row comes first, as in the tensors. The cast makes the product a size_t before the
    // column is added.
    float at(int r, int c) const { return w[static_cast<size_t>(r) * width + c]; }
};

// The tests use one padding and one overlap for both axes, given in output pixels.
Mask mask(int width, int height, int pad, int overlap, PatchPlace place)
{
    return {width, height, zembrix::patchMask(width, height, pad, pad, overlap, overlap, place)};
}

// The flags are independent: in a grid of one patch it is first and last on both axes, and an edge
// without a neighbour keeps its full weight.
PatchPlace placeOf(bool first_row, bool last_row, bool first_col, bool last_col)
{
    PatchPlace p;
    p.first_row = first_row;
    p.last_row = last_row;
    p.first_col = first_col;
    p.last_col = last_col;
    return p;
}

// 718x650 is the 359x325 patch at 2x, with padding 8 and overlap 50. The weight is 0 up to the
// padding, rises until overlap - padding = 42, and fades from 718 - 8 = 710 to 718 - 4 - 1 = 713.
// The next patch begins at output column 668 and reaches weight 1 at 668 + 42 = 710, exactly where
// this one starts to fade. Since it is blended later, it covers the fade completely.
TEST(PatchMask, TheWorkedExamplesMiddleTopPatchRisesOverTheBandAndFadesAtItsFarEdges)
{
    const Mask m = mask(718, 650, 8, 50, placeOf(true, false, false, false));
    // Row 300 lies above the bottom fade, which starts at 642, and a top row has no rise, so the
    // row factor is 1 and the column weights show alone.
    const int r = 300;  // a row of weight 1
    for (int c = 0; c <= 7; ++c) EXPECT_EQ(m.at(r, c), 0.0f) << "column " << c;
    for (int c = 8; c <= 41; ++c) EXPECT_FLOAT_EQ(m.at(r, c), (c - 8) / 34.0f) << "column " << c;
    for (int c = 42; c <= 709; ++c) ASSERT_EQ(m.at(r, c), 1.0f) << "column " << c;
    EXPECT_EQ(m.at(r, 710), 1.0f);
    // The fade takes three steps from 1 at column 710 to 0 at 713, so the values between are (713
    // - c) / 3.
    EXPECT_FLOAT_EQ(m.at(r, 711), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.at(r, 712), 1.0f / 3.0f);
    EXPECT_EQ(m.at(r, 713), 0.0f);
    for (int c = 714; c <= 717; ++c) EXPECT_EQ(m.at(r, c), 0.0f) << "column " << c;

    // The first row never rises at its top, and fades at its bottom the same way.
    const int c = 300;
    for (int row = 0; row <= 641; ++row) ASSERT_EQ(m.at(row, c), 1.0f) << "row " << row;
    EXPECT_EQ(m.at(642, c), 1.0f);
    EXPECT_FLOAT_EQ(m.at(643, c), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.at(644, c), 1.0f / 3.0f);
    EXPECT_EQ(m.at(645, c), 0.0f);
    for (int row = 646; row <= 649; ++row) EXPECT_EQ(m.at(row, c), 0.0f) << "row " << row;

    // Row and column weights multiply.
    EXPECT_NEAR(m.at(643, 711), 4.0 / 9.0, 1e-6);
    // Column 20 is (20 - 8) / 34 into the rise, and row 643 is one step into the fade.
    EXPECT_NEAR(m.at(643, 20), (2.0 / 3.0) * (12.0 / 34.0), 1e-6);
}

TEST(PatchMask, TheLastRowRisesAtItsTopAndStaysWholeToItsBottom)
{
    // Patch 3 of the 1000x600 case at 2x: first of the bottom row, 718 x 600.
    const Mask m = mask(718, 600, 8, 50, placeOf(false, true, true, false));
    const int c = 300;
    for (int r = 0; r <= 7; ++r) EXPECT_EQ(m.at(r, c), 0.0f) << "row " << r;
    for (int r = 8; r <= 41; ++r) EXPECT_FLOAT_EQ(m.at(r, c), (r - 8) / 34.0f) << "row " << r;
    // No patch follows below, so the weight must hold up to row 599; a fade here would darken the
    // image's bottom edge.
    for (int r = 42; r < 600; ++r) ASSERT_EQ(m.at(r, c), 1.0f) << "row " << r;
    // The first patch of a row is whole from its left edge and fades at its right.
    EXPECT_EQ(m.at(300, 0), 1.0f);
    EXPECT_FLOAT_EQ(m.at(300, 711), 2.0f / 3.0f);
    EXPECT_EQ(m.at(300, 717), 0.0f);
}

TEST(PatchMask, TheLastPatchOfARowRisesAndStaysWholeToItsRightEdge)
{
    // Patch 2 of the 1000x600 case at 2x: 664 x 650, last of the top row.
    const Mask m = mask(664, 650, 8, 50, placeOf(true, false, false, true));
    const int r = 100;
    for (int c = 0; c <= 7; ++c) EXPECT_EQ(m.at(r, c), 0.0f);
    // Halfway up the rise: (25 - 8) / 34 is one half.
    EXPECT_FLOAT_EQ(m.at(r, 25), 17.0f / 34.0f);
    for (int c = 42; c < 664; ++c) ASSERT_EQ(m.at(r, c), 1.0f) << "column " << c;
}

TEST(PatchMask, InAShortMiddlePatchTheFadeReplacesTheRowRiseAndTheColumnRiseWins)
{
    // 18 x 18, padding 4, overlap 20: the rise runs to 16, the fade over 14 and 15.
    const Mask m = mask(18, 18, 4, 20, placeOf(false, false, false, false));
    // Rows: the fade's value replaces the rise's from row 14 on (not multiplied with it).
    EXPECT_FLOAT_EQ(m.at(13, 15), (9.0f / 12.0f) * (11.0f / 12.0f));
    // Row 14 is where the fade starts with 1. That replaces the rise's 10/12, so only the column's
    // (15 - 4) / 12 is left. Multiplying both would give less.
    EXPECT_FLOAT_EQ(m.at(14, 15), 11.0f / 12.0f);
    // Row 15 is 18 - 2 - 1, the end of the fade, and there the row weight is 0 whatever the column
    // says.
    EXPECT_EQ(m.at(15, 15), 0.0f);
    EXPECT_EQ(m.at(16, 15), 0.0f);
    // Columns: the rise is tested before the fade, and past the fade end it is 0.
    EXPECT_FLOAT_EQ(m.at(14, 14), 10.0f / 12.0f);
    // Column 16 lies behind the rise and also behind the fade's end at 15, so neither applies.
    // Column 15 still has its rise value, as the row checks above show.
    EXPECT_EQ(m.at(14, 16), 0.0f);
    EXPECT_EQ(m.at(14, 17), 0.0f);
    EXPECT_EQ(m.at(14, 3), 0.0f);
}

// Padding and overlap of 0 are what patchGeometry gives for an uncut side. With no neighbour on
// any edge there must be neither a rise nor a fade.
TEST(PatchMask, ASinglePatchIsWholeEverywhere)
{
    const Mask m = mask(30, 20, 0, 0, placeOf(true, true, true, true));
    for (float w : m.w) ASSERT_EQ(w, 1.0f);
}

// ---------------------------------------------------------------------------------------
// The stage

at::Tensor nearest(const at::Tensor& t, int f) { return t.repeat_interleave(f, 2).repeat_interleave(f, 3); }

// The reference for the stage's final resize. The antialiasing matters when the image shrinks, as
// from 120 to 100 columns; the size is given height first.
at::Tensor bilinear(const at::Tensor& t, int height, int width)
{
    namespace F = torch::nn::functional;
    return F::interpolate(t, F::InterpolateFuncOptions()
                                 .size(std::vector<int64_t>{height, width})
                                 .mode(torch::kBilinear)
                                 .align_corners(false)
                                 .antialias(true));
}

// An upscaler whose overlapping patches disagree: each adds its own mean, so the result
// depends on every weight and on the order of the blend.
const char* const kPatchMeanUpscale =
    "def forward(self, patch):\n"
    "    up = patch.repeat_interleave(2, dim=2).repeat_interleave(2, dim=3)\n"
    "    return up * 0.5 + patch.mean() * 0.8 - 0.1\n";

// The tests fill the pass by hand and call the stage directly, so none of the earlier phases has
// to run. Settings, networks and the recording host come from the base class, and a test changes
// them before it runs the stage.
class ReturnToRegionTest : public ztest::StageTest {
protected:
    // A fixed seed gives the random images the same pixels in each run, so a failure can be
    // repeated.
    ReturnToRegionTest() { torch::manual_seed(5); }

    // The phases the stage reads and fills: the network's answer at the process size, and
    // the region it goes back to.
    struct Pass {
        zembrix::PassEntry entry;
        zembrix::Crop crop;
        zembrix::NetworkOutput answer;
        zembrix::RegionResult region;
    };

    // A pass whose inference result is `result`, for a region of region_width x region_height.
    static Pass pass(const at::Tensor& result, float scale, int region_width, int region_height)
    {
        // Scale and region size are set apart from the tensor's size, which lets a test ask for a
        // region that the upscaled image misses. The entry keeps its default state.
        Pass p;
        p.answer.result = result;
        p.crop.scale = scale;
        p.crop.region_width = region_width;
        p.crop.region_height = region_height;
        return p;
    }

    // The values lie in [0, 1), so the stage's clamp does not change them when a network merely
    // repeats pixels.
    static at::Tensor image(int width, int height) { return torch::rand({1, 3, height, width}); }

    // The upscaling under its stage's guard, without the hand-over and the decode.
    bool run(Pass& p)
    {
        // An aborted stage gives false just as a stage that did not finish for another reason, so
        // a test that cares about the difference looks at the host's errors as well.
        return done(zembrix::runStage(ctx(), zembrix::Stage::Upscaling, [&] {
            // The upscaled image replaces the tensor in p.answer.result, and that is where the
            // tests read it.
            return zembrix::upscaleToRegionSize(settings, ctx(), p.entry, p.crop, p.answer.result);
        }));
    }

    // Runs the stage with standard output captured.
    bool runCaptured(Pass& p, std::string& out)
    {
        ::testing::internal::CaptureStdout();
        // The outcome is held back until the capture has been ended; returning straight from here
        // would leave standard output redirected.
        const bool ok = run(p);
        out = ::testing::internal::GetCapturedStdout();
        return ok;
    }
};

// The failing network acts as a tripwire: any call to it would end the stage with an error. At
// scale 1 there is nothing to enlarge, so even with debug on the stage prints nothing and does not
// poll.
TEST_F(ReturnToRegionTest, AtScale1TheResultIsLeftAsItIs)
{
    networks.model_upscale = ztest::failingNetwork("must not run", 1);
    settings.debug = true;
    const at::Tensor result = image(20, 10);
    Pass p = pass(result, 1.0f, 20, 10);
    std::string out;
    EXPECT_TRUE(runCaptured(p, out));
    // The same tensor object is required here, not just equal pixels, so a needless copy would
    // fail.
    EXPECT_TRUE(p.answer.result.is_same(result));
    EXPECT_EQ(out, "");
    EXPECT_EQ(host.abortPolls, 0);
    EXPECT_FALSE(host.hasError());

    // The whole stage hands the region-sized result to the CPU decoded.
    EXPECT_EQ(zembrix::returnToRegion(settings, ctx(), p.entry, p.crop, std::move(p.answer), p.region),
              zembrix::StageOutcome::Done);
    EXPECT_TRUE(p.region.result.device().is_cpu());
    // The upscaling leaves the result LogC3 encoded; the decoding belongs to the whole stage,
    // which the first run above leaves out.
    EXPECT_TRUE(torch::equal(p.region.result, zembrix::decodeLogC3(result)));
    EXPECT_FALSE(p.answer.result.defined()) << "the answer is handed on";
    EXPECT_TRUE(progress().empty());
}

TEST_F(ReturnToRegionTest, WithoutTheUpscalerTheResultIsResizedBilinearlyWithoutPollOrDiagnostics)
{
    settings.qvr_upscale = false;
    settings.debug = true;
    networks.model_upscale = ztest::failingNetwork("must not run", 1);
    // An abort is waiting at the very first poll, so the stage can only succeed if it does not
    // ask.
    host.abortAtPoll = 1;

    // Two pixels, 0 and 1, doubled with pixel centres kept apart (corners not aligned).
    const at::Tensor ramp = torch::tensor({0.0f, 1.0f}).view({1, 1, 1, 2}).expand({1, 3, 1, 2}).contiguous();
    Pass p = pass(ramp, 0.5f, 4, 2);
    std::string out;
    ASSERT_TRUE(runCaptured(p, out));
    ASSERT_EQ(p.answer.result.sizes(), (std::vector<int64_t>{1, 3, 2, 4}));
    // Output pixel i looks at position (i + 0.5) / 2 - 0.5, which gives -0.25, 0.25, 0.75 and
    // 1.25. The outer two are held at the ends 0 and 1. The single row is merely repeated.
    const at::Tensor expected =
        torch::tensor({0.0f, 0.25f, 0.75f, 1.0f}).view({1, 1, 1, 4}).expand({1, 3, 2, 4});
    EXPECT_TRUE(torch::allclose(p.answer.result, expected, 0, 1e-6)) << p.answer.result;
    EXPECT_EQ(out, "");
    EXPECT_EQ(host.abortPolls, 0);
    EXPECT_FALSE(host.hasError());
}

// With a nearest-neighbour upscaler overlapping patches agree, so however they are cut
// and blended, the result must be the image upscaled by nearest neighbour: a misplaced
// patch or a weight that leaves a gap shows.
TEST_F(ReturnToRegionTest, TheBlendedPatchesRebuildTheUpscaledImage)
{
    struct Case {
        const char* name;
        int width, height, max_size, overlap, padding;
    };
    // The sizes repeat the awkward cuts of the geometry table: a row that ends before its computed
    // count, a step of one pixel, and a second patch inside the reach of the first.
    const Case cases[] = {
        {"a grid of 3 x 2 patches", 30, 20, 16, 6, 2},
        {"one row", 41, 12, 16, 6, 2},
        {"an early last patch", 61, 20, 50, 25, 4},
        {"a step of one pixel", 7, 6, 5, 25, 4},
        {"a first patch spanning the side", 5, 5, 5, 25, 4},
        {"the smallest overlap", 25, 25, 10, 0, 0},
    };
    networks.model_upscale = ztest::repeatUpscale(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.qvr_max_size = c.max_size;
        settings.qvr_overlap = c.overlap;
        settings.qvr_padding = c.padding;
        const at::Tensor result = image(c.width, c.height);
        // The region is exactly twice the result, so no resize follows that could blur a misplaced
        // patch.
        Pass p = pass(result, 0.5f, 2 * c.width, 2 * c.height);
        ASSERT_TRUE(run(p));
        ASSERT_EQ(p.answer.result.sizes(), (std::vector<int64_t>{1, 3, 2 * c.height, 2 * c.width}));
        // The two parts x * (1 - m) and x * m add up to x only up to float rounding, hence a small
        // absolute tolerance instead of equality.
        EXPECT_TRUE(torch::allclose(p.answer.result, nearest(result, 2), 0, 1e-6))
            << "largest difference " << (p.answer.result - nearest(result, 2)).abs().max().item<float>();
    }
    EXPECT_FALSE(host.hasError());
}

// The blend over each patch's own rectangle must give the pixels of the blend over the
// whole frame with the padded patch and mask, exactly.
TEST_F(ReturnToRegionTest, TheConfinedBlendEqualsTheWholeFrameBlend)
{
    namespace F = torch::nn::functional;
    networks.model_upscale = ztest::scriptModule(kPatchMeanUpscale);
    settings.qvr_max_size = 16;
    settings.qvr_overlap = 6;
    settings.qvr_padding = 2;
    const int width = 30, height = 20, f = 2;
    const at::Tensor result = image(width, height);

    // The whole-frame blend, patch by patch in processing order.
    const PatchGeometry g = zembrix::patchGeometry(width, height, 16, 6, 2, f);
    const auto cols = zembrix::patchSpans(width, g.patch_width, g.overlap_x, g.patches_x);
    const auto rows = zembrix::patchSpans(height, g.patch_height, g.overlap_y, g.patches_y);
    // The columns are [0, 16), [10, 26), [20, 30) and the rows [0, 16), [10, 20). The check makes
    // sure that the patches really overlap in both directions; a single patch would prove nothing.
    ASSERT_EQ(cols.size() * rows.size(), 6u);
    at::Tensor expected = torch::zeros({1, 3, g.target_height, g.target_width});
    for (size_t yi = 0; yi < rows.size(); ++yi) {
        for (size_t xi = 0; xi < cols.size(); ++xi) {
            const Span sx = cols[xi], sy = rows[yi];
            const at::Tensor patch =
                result.narrow(3, sx.start, sx.end - sx.start).narrow(2, sy.start, sy.end - sy.start);
            // The stage clamps the network's answer before blending, so the reference has to do
            // the same to match exactly.
            const at::Tensor up = networks.model_upscale.forward({patch}).toTensor().clamp(0, 1);
            const int oh = static_cast<int>(up.size(2)), ow = static_cast<int>(up.size(3));
            // First and last are decided by the spans that exist and not by patches_x, because a
            // row can end early and its last patch must still keep its right edge whole.
            std::vector<float> w = zembrix::patchMask(ow, oh, g.pad_out_x, g.pad_out_y, g.overlap_out_x,
                                                      g.overlap_out_y, placeOf(yi == 0, yi + 1 == rows.size(),
                                                                               xi == 0, xi + 1 == cols.size()));
            // from_blob only borrows the vector's memory; the clone gives the mask storage of its
            // own.
            const at::Tensor m = torch::from_blob(w.data(), {1, 1, oh, ow}).clone();
            // A patch is placed by its left edge and its bottom edge, and its top follows as y1 -
            // oh.
            const int x0 = zembrix::toOutput(sx.start, g.scale_x), y1 = zembrix::toOutput(sy.end, g.scale_y);
            // The amounts go left, right, top, bottom. For the second patch x0 is 20 and ow is 32,
            // so 8 columns remain at the right of 60; y1 is 32 and oh is 32, which leaves 0 rows
            // above and 8 below.
            const std::vector<int64_t> amounts{x0, g.target_width - ow - x0, y1 - oh, g.target_height - y1};
            const at::Tensor upPadded = F::pad(up, F::PadFuncOptions(amounts).mode(torch::kConstant).value(0));
            const at::Tensor mPadded = F::pad(m, F::PadFuncOptions(amounts).mode(torch::kConstant).value(0));
            // Outside the patch both padded tensors are 0, so the pixels there are multiplied by 1
            // and get 0 added. They stay exactly as they were, which is why a blend confined to
            // the patch can be held to full equality.
            expected = expected * (1 - mPadded) + upPadded * mPadded;
        }
    }

    Pass p = pass(result, 0.5f, f * width, f * height);
    ASSERT_TRUE(run(p));
    EXPECT_TRUE(torch::equal(p.answer.result, expected))
        << "largest difference " << (p.answer.result - expected).abs().max().item<float>();
}

// A single patch has weight 1 everywhere, so no rounding from a blend gets in and the clamped
// network output must come through exactly. Inputs below 1/3 end at 0, those above 2/3 at 1.
TEST_F(ReturnToRegionTest, ASinglePatchGivesTheNetworksClampedOutput)
{
    // Out of [0, 1] on purpose: the stage clamps what the network returns.
    networks.model_upscale = ztest::scriptModule(
        "def forward(self, patch):\n"
        "    return patch.repeat_interleave(2, dim=2).repeat_interleave(2, dim=3) * 3.0 - 1.0\n");
    const at::Tensor result = image(30, 20);
    Pass p = pass(result, 0.5f, 60, 40);
    ASSERT_TRUE(run(p));
    EXPECT_TRUE(torch::equal(p.answer.result, (nearest(result, 2) * 3.0 - 1.0).clamp(0, 1)));
}

TEST_F(ReturnToRegionTest, TheUpscaledImageIsResizedOnlyWhenItMissesTheRegionSize)
{
    struct Case {
        const char* name;
        int f, width, height, region_width, region_height;
        float scale;
    };
    // The upscaled sizes are 40x24 in the first two cases, then 120x60 for a region of 100x50 and
    // 20x12 for one of 40x24. The third and fourth show that the factor need not be the inverse of
    // the scale.
    const Case cases[] = {
        {"2x, exactly twice the size: kept", 2, 20, 12, 40, 24, 0.5f},
        {"2x, one column more: resized", 2, 20, 12, 41, 24, 0.5f},
        {"4x at scale 0.3: shrunk", 4, 30, 15, 100, 50, 0.3f},
        {"2x at scale 0.25 (an earlier network in the slot): enlarged", 2, 10, 6, 40, 24, 0.25f},
    };
    // At this max size the sides of 20 and 30 are cut, so the resize also follows a blend and not
    // just a single patch.
    settings.qvr_max_size = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        networks.model_upscale = ztest::repeatUpscale(c.f);
        // The factor is kept beside the network and the cut is computed from it, so both have to
        // be changed together.
        networks.upscaleFactor = c.f;
        const at::Tensor result = image(c.width, c.height);
        Pass p = pass(result, c.scale, c.region_width, c.region_height);
        ASSERT_TRUE(run(p));
        ASSERT_EQ(p.answer.result.sizes(), (std::vector<int64_t>{1, 3, c.region_height, c.region_width}));
        const at::Tensor up = nearest(result, c.f);
        // One side that differs is enough for the resize: 40 columns for a region of 41 do not
        // count as kept although the heights agree.
        const bool kept = up.size(2) == c.region_height && up.size(3) == c.region_width;
        const at::Tensor expected = kept ? up : bilinear(up, c.region_height, c.region_width);
        EXPECT_TRUE(torch::allclose(p.answer.result, expected, 0, 1e-5))
            << "largest difference " << (p.answer.result - expected).abs().max().item<float>();
    }
}

TEST_F(ReturnToRegionTest, DebugPrintsTheRunPatchByPatch)
{
    networks.model_upscale = ztest::repeatUpscale(2);
    settings.debug = true;
    // The region is one column wider than twice the result, so that the lines about the final
    // rescale appear as well. A constant image keeps the expected pixels simple: blending and
    // resizing leave 0.5 as it is.
    Pass p = pass(torch::full({1, 3, 600, 1000}, 0.5f), 0.5f, 2001, 1200);
    std::string out;
    ASSERT_TRUE(runCaptured(p, out));

    std::ostringstream e;
    e << "Run the model_upscale model, input resolution: 1000x600\n"
      << "Target resolution (2x): 2000x1200\n"
      << "Final target resolution (rescaled again): 2001x1200\n"
      << "Inference runs: 6 (3 x 2)\n";
    struct PatchLine {
        int x0, y0, x1, y1;
    };
    // Patches run along a row from left to right and then down, so number 3 opens the second row.
    // The debug patch knob counts in this order too.
    const PatchLine patches[] = {{0, 0, 359, 325},     {334, 0, 693, 325},     {668, 0, 1000, 325},
                                 {0, 300, 359, 600},   {334, 300, 693, 600},   {668, 300, 1000, 600}};
    int n = 0;
    for (const PatchLine& l : patches) {
        // Tensor sizes name the height before the width: patch 0 is 359 wide and 325 high and
        // prints as [1, 3, 650, 718].
        const std::string sizes =
            "[1, 3, " + std::to_string(2 * (l.y1 - l.y0)) + ", " + std::to_string(2 * (l.x1 - l.x0)) + "]";
        e << "Patch: " << n++ << ", region: " << l.x0 << ", " << l.y0 << " - " << l.x1 << ", " << l.y1 << "\n"
          << "    * Inference tensor shape: " << sizes << "\n"
          << "    * upscale_patch sizes (before padding): " << sizes << "\n"
          << "    * upscale_patch sizes (after padding): [1, 3, 1200, 2000]\n"
          << "    * upscale_patch_mask sizes (after padding): [1, 1, 1200, 2000]\n"
          << "    * Composite the patch on the full res result tensor: [1, 3, 1200, 2000]\n";
    }
    e << "* Scaling the upscale result to the target original resolution: 2001x1200\n"
      << "* Final rescale to resolution: 2001x1200\n";
    // The complete text is compared, so a changed, missing or additional line fails the test, as
    // does a different order.
    EXPECT_EQ(out, e.str());
    EXPECT_TRUE(torch::allclose(p.answer.result, torch::full({1, 3, 1200, 2001}, 0.5f), 0, 1e-6));

    // Without debug nothing is printed.
    settings.debug = false;
    p = pass(torch::full({1, 3, 600, 1000}, 0.5f), 0.5f, 2001, 1200);
    ASSERT_TRUE(runCaptured(p, out));
    EXPECT_EQ(out, "");
}

TEST_F(ReturnToRegionTest, TheDebugPatchKnobRunsOnlyTheFirstPatchesAndOnlyWithDebugOn)
{
    // 30 x 20 at max size 16: 3 x 2 patches.
    settings.qvr_max_size = 16;
    settings.qvr_overlap = 6;
    settings.qvr_padding = 2;
    networks.model_upscale = ztest::repeatUpscale(2);
    const at::Tensor result = torch::full({1, 3, 20, 30}, 0.5f);

    struct Case {
        bool debug;
        int knob;
        int runs;
    };
    // Six is the number of patches, so a knob of 6 cuts nothing off. The last two rows use values
    // that would skip patches if debug were on.
    const Case cases[] = {{true, 0, 0}, {true, 2, 2}, {true, -1, 6}, {true, -5, 6}, {true, 6, 6},
                          {false, 0, 6}, {false, 2, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "debug " << c.debug << ", debug patch " << c.knob);
        settings.debug = c.debug;
        settings.qvr_debug_patch = c.knob;
        // The host keeps counting across cases, so each one starts again from 0.
        host.abortPolls = 0;
        Pass p = pass(result, 0.5f, 60, 40);
        std::string out;
        ASSERT_TRUE(runCaptured(p, out));
        EXPECT_EQ(host.abortPolls, c.runs);  // one poll per patch that ran
        if (c.debug) {
            size_t patchLines = 0, inferenceLines = 0;
            // The search goes on one character after the last hit; from the same position it would
            // find that hit forever.
            for (size_t at = out.find("Patch: "); at != std::string::npos; at = out.find("Patch: ", at + 1))
                ++patchLines;
            for (size_t at = out.find("Inference tensor shape"); at != std::string::npos;
                 at = out.find("Inference tensor shape", at + 1))
                ++inferenceLines;
            EXPECT_EQ(patchLines, 6u);  // skipped patches are listed too
            EXPECT_EQ(inferenceLines, static_cast<size_t>(c.runs));
        }
        // Patches 0 and 1 cover the top-left; the bottom row stays empty when skipped.
        const float bottomRight = p.answer.result[0][0][39][59].item<float>();
        const float topLeft = p.answer.result[0][0][0][0].item<float>();
        // The corner pixels each belong to one patch: the top left to patch 0, the bottom right to
        // patch 5. The canvas starts at 0, so a pixel that no patch covered reads 0.
        EXPECT_EQ(topLeft, c.runs > 0 ? 0.5f : 0.0f);
        EXPECT_EQ(bottomRight, c.runs == 6 ? 0.5f : 0.0f);
    }
    EXPECT_FALSE(host.hasError());
}

TEST_F(ReturnToRegionTest, AnAbortAfterAPatchStopsTheStageWithoutAnError)
{
    settings.qvr_max_size = 16;
    settings.qvr_overlap = 6;
    settings.qvr_padding = 2;
    networks.model_upscale = ztest::repeatUpscale(2);
    // 1 stops after the first patch and 4 after the first of the second row. At 6 all the patches
    // are done, yet the stage still has to end as aborted.
    for (int k : {1, 4, 6}) {
        SCOPED_TRACE(::testing::Message() << "abort at poll " << k);
        host.abortPolls = 0;
        host.abortAtPoll = k;
        const at::Tensor result = image(30, 20);
        Pass p = pass(result, 0.5f, 60, 40);
        std::string out;
        EXPECT_FALSE(runCaptured(p, out));
        EXPECT_EQ(host.abortPolls, k);  // no later patch ran
        EXPECT_EQ(out, "");
        EXPECT_FALSE(host.hasError());
    }
    // An abort never reported: all six patches run and are polled.
    host.abortPolls = 0;
    // One more than the six polls of this run, so the abort is not reached. It also replaces the 6
    // left by the loop, which would stop the stage.
    host.abortAtPoll = 7;
    Pass p = pass(image(30, 20), 0.5f, 60, 40);
    EXPECT_TRUE(run(p));
    EXPECT_EQ(host.abortPolls, 6);
}

TEST_F(ReturnToRegionTest, AFailureEndsTheStageWithItsMessage)
{
    struct Case {
        const char* name;
        // Each case changes only what it needs on fresh settings and networks, so an upscaler that
        // is not set stays in its default state.
        std::function<void(zembrix::RenderSettings&, zembrix::Networks&)> setUp;
        const char* error;
    };
    const Case cases[] = {
        {"the device runs out of memory",
         [](zembrix::RenderSettings&, zembrix::Networks& n) { n.model_upscale = ztest::failingNetwork("CUDA out of memory. Tried to allocate 2 GiB", 1); },
         "Error in the upscaling process (out of GPU memory)"},
        {"the network raises", [](zembrix::RenderSettings&, zembrix::Networks& n) { n.model_upscale = ztest::failingNetwork("broken patch", 1); },
         "Error in the upscaling process"},
        {"the slot never held a network", [](zembrix::RenderSettings&, zembrix::Networks& n) { n.model_upscale = torch::jit::Module(); },
         "Error in the upscaling process"},
        {"the network answers no tensor",
         [](zembrix::RenderSettings&, zembrix::Networks& n) { n.model_upscale = ztest::scriptModule("def forward(self, patch):\n    return 1\n"); },
         "Error in the upscaling process"},
        {"the network answers a patch too large for its place",
         [](zembrix::RenderSettings&, zembrix::Networks& n) {
             // The network returns 90x60 for a 30x20 patch, while the factor of 2 leaves it a
             // place of 60x40. The stage has to fail and not blend part of it.
             n.model_upscale = ztest::repeatUpscale(3);
             n.upscaleFactor = 2;
         },
         "Error in the upscaling process"},
        {"a max size of 4 cannot advance the patches",
         [](zembrix::RenderSettings& s, zembrix::Networks& n) {
             n.model_upscale = ztest::repeatUpscale(2);
             // Both sides are at least 4 and therefore cut, and the minimum overlap uses up the
             // whole patch. The exception of patchGeometry is raised inside the stage's guard,
             // which turns it into the usual error.
             s.qvr_max_size = 4;
         },
         "Error in the upscaling process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and networks start from their defaults again, so nothing from the previous
        // case, such as the max size, reaches this one.
        settings = zembrix::RenderSettings();
        networks = zembrix::Networks();
        host.errors.clear();
        c.setUp(settings, networks);
        Pass p = pass(image(30, 20), 0.5f, 60, 40);
        ::testing::internal::CaptureStdout();
        // std::move only offers the answer to the stage. Whether it is taken depends on the
        // outcome, which the two checks at the end of the loop look at.
        EXPECT_EQ(zembrix::returnToRegion(settings, ctx(), p.entry, p.crop, std::move(p.answer), p.region),
                  zembrix::StageOutcome::Failed);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The whole list is compared, so the failure must be reported exactly once.
        EXPECT_EQ(host.errors, (std::vector<std::string>{c.error}));
        // The printed line carries the plain message, the exception's text follows.
        EXPECT_EQ(out.rfind("Error in the upscaling process\n", 0), 0u) << out;
        // The one extra character allows for a line break, so the output must hold some text of
        // the exception besides the message.
        EXPECT_GT(out.size(), std::string("Error in the upscaling process\n").size() + 1) << out;
        EXPECT_FALSE(p.region.result.defined()) << "a failed stage hands on nothing";
        // The original width of 30 shows that neither the move nor a partly finished upscaling has
        // replaced the tensor.
        EXPECT_EQ(p.answer.result.size(3), 30) << "and keeps the answer as it was";
    }
}

}  // namespace
