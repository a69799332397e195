// Process-region arithmetic, sizes, the LogC3 curves and the matte's alignment, as plain
// functions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "render/LogC3.h"
#include "render/Matte.h"
#include "render/Region.h"
#include "zhost/Host.h"

using namespace zembrix;
using DD::Image::Box;

// The process scale is held between 0.25 and 1, and the minimum side length grows as the scale
// shrinks. In each row the shortest side keeps at least 9 pixels after scaling: 19 * 0.5 = 9.5 and
// 37 * 0.25 = 9.25.
TEST(ProcessScale, ClampsAndMinimumLengths)
{
    struct Case {
        float processScale;
        float scale;
        int minLength;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 10},   {1.5f, 1.0f, 10},    {0.9f, 0.9f, 12}, {0.75f, 0.75f, 13},
        {0.5f, 0.5f, 19},   {0.3f, 0.3f, 31},    {0.25f, 0.25f, 37}, {0.1f, 0.25f, 37},
        {INFINITY, 1.0f, 10}, {-INFINITY, 0.25f, 37},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clampedScale(c.processScale), c.scale) << c.processScale;
        // The length is taken from the clamped scale, so 0.1 asks for 37 like 0.25 and not for a
        // much longer side.
        EXPECT_EQ(minLength(clampedScale(c.processScale)), c.minLength) << c.processScale;
    }
    // The colour scale has a lower floor of 0.2. The expected values are doubles and are compared
    // exactly, so a result rounded to float would fail on 0.2.
    EXPECT_EQ(clampedColorScale(0.05f), 0.2);
    EXPECT_EQ(clampedColorScale(3.0f), 1.0);
    EXPECT_EQ(clampedColorScale(0.5f), 0.5);
    EXPECT_EQ(clampedColorScale(INFINITY), 1.0);
    EXPECT_EQ(clampedColorScale(-INFINITY), 0.2);
    // A NaN scale gives no size: the stage that asks for it fails.
    EXPECT_THROW(clampedScale(NAN), std::invalid_argument);
    EXPECT_THROW(clampedColorScale(NAN), std::invalid_argument);
}

// Each mode turns its source into whole pixels with r and t exclusive. Fractions round outwards,
// so that no partly covered pixel is lost.
TEST(ProcessRegion, EachModeMeasuresItsRegion)
{
    const float typed[4] = {10.5f, 20.2f, 90.1f, 95.9f};
    // Lower edges round down and upper edges round up: 10.5 to 10, 20.2 to 20, 90.1 to 91, 95.9 to
    // 96.
    EXPECT_EQ(specifiedRegion(typed), (Region{10, 20, 91, 96}));

    const float bbox[4] = {10, 10, 50, 50};
    const float pad[2] = {5.5f, 7};
    // Padding is applied before rounding: 10 - 5.5 = 4.5 gives 4, and 50 + 5.5 = 55.5 gives 56.
    EXPECT_EQ(matteBoxRegion(bbox, pad), (Region{4, 3, 56, 57}));

    // A box away from the origin, so that a missing or doubled offset shows in the result.
    const Region box{100, 50, 300, 150};  // 200 x 100 at an offset
    const float none[2] = {0, 0};
    // One pixel at column 50, bottom-up row 20: top-down row 79.
    EXPECT_EQ(automaticRegion(ContentBounds{79, 79, 50, 50}, true, box, none), (Region{150, 70, 151, 71}));
    // With the flag false the rows already count from the bottom, so row 20 gives the same region
    // as row 79 counted from the top: 100 - 1 - 79 = 20, plus the box's 50 makes 70.
    EXPECT_EQ(automaticRegion(ContentBounds{20, 20, 50, 50}, false, box, none), (Region{150, 70, 151, 71}));
    const float padding[2] = {100, 100};
    // Top-down rows 10 to 19 are bottom-up rows 80 to 89, absolute 130 to 140; columns 30 to 39
    // also become 130 to 140. Padding by 100 gives 30 to 240, past the box, because clamping is a
    // separate step.
    EXPECT_EQ(automaticRegion(ContentBounds{10, 19, 30, 39}, true, box, padding), (Region{30, 30, 240, 240}));
    EXPECT_EQ(automaticRegion(std::nullopt, true, box, padding), box);

    // Finite values no box can have saturate instead of overflowing the int conversion.
    const float wild[4] = {-3e38f, -1e30f, 3e38f, 3e9f};
    EXPECT_EQ(specifiedRegion(wild), (Region{-(1 << 29), -(1 << 29), 1 << 29, 1 << 29}));
    // A NaN padding widens by nothing.
    const float hugePad[2] = {1e20f, NAN};
    EXPECT_EQ(matteBoxRegion(bbox, hugePad), (Region{-(1 << 29), 10, 1 << 29, 50}));
    // Relative to the box the y edges are -40 and 0. The side is 40 long before it is cut, so it
    // is not lengthened, and cutting it at the box leaves no height.
    EXPECT_EQ(clampToBox(matteBoxRegion(bbox, hugePad), box, 10), (Region{0, 0, 200, 0}));
    // Saturation happens before the box's origin is added, which is why 100 is still visible
    // beside 1 << 29.
    EXPECT_EQ(automaticRegion(ContentBounds{10, 19, 30, 39}, true, box, hugePad), (Region{100 - (1 << 29), 130, 100 + (1 << 29), 140}));
}

// NaN or infinity in an edge has no pixel to round to, so it is refused with an exception, unlike
// a huge finite value, which saturates.
TEST(ProcessRegion, AnEdgeThatIsNaNOrInfiniteNamesNoRegion)
{
    const float nan = NAN, inf = INFINITY;
    const float bbox[4] = {10, 10, 50, 50};
    const Region box{0, 0, 200, 100};
    for (int side = 0; side < 4; ++side)
        for (float v : {nan, inf, -inf}) {
            SCOPED_TRACE(::testing::Message() << "edge " << side << " = " << v);
            // Built anew on each pass, so that exactly one edge is bad and each of the four has to
            // be checked on its own.
            float typed[4] = {10, 20, 90, 95};
            typed[side] = v;
            EXPECT_THROW(specifiedRegion(typed), std::invalid_argument);
        }
    // NaN is not in this list because a NaN padding is accepted and widens by nothing.
    for (float v : {inf, -inf})
        for (int axis = 0; axis < 2; ++axis) {
            SCOPED_TRACE(::testing::Message() << "padding " << axis << " = " << v);
            float padding[2] = {5, 5};
            padding[axis] = v;
            EXPECT_THROW(matteBoxRegion(bbox, padding), std::invalid_argument);
            EXPECT_THROW(automaticRegion(ContentBounds{10, 19, 30, 39}, true, box, padding), std::invalid_argument);
        }
    // No content gives the whole box, whatever the padding says.
    const float infinitePad[2] = {inf, nan};
    EXPECT_EQ(automaticRegion(std::nullopt, true, box, infinitePad), box);
}

// A short side first grows at its upper end to the minimum length, then moves back if that carried
// it past the box, and is cut last. From 195 to 197 it grows to 205, so it ends at 200 and starts
// at 190. A region that starts beyond the box is not pulled in but becomes empty, and callers have
// to expect that.
TEST(ProcessRegion, ClampingLengthensShortSidesAndKeepsEdgesInTheBox)
{
    struct Case {
        const char* name;
        Region absolute;
        int minLength;
        Region expected;
    };
    const Region box{0, 0, 200, 100};
    const Case cases[] = {
        {"one pixel grows right and up", {50, 20, 51, 21}, 10, {50, 20, 60, 30}},
        {"long enough stays", {10, 10, 150, 90}, 10, {10, 10, 150, 90}},
        {"start outside the box", {-5, 0, 2, 50}, 10, {0, 0, 5, 50}},
        {"carried past the far edge ends there", {195, 95, 197, 99}, 10, {190, 90, 200, 100}},
        {"wider than the box is clamped", {-20, -20, 400, 300}, 10, {0, 0, 200, 100}},
        {"wholly beyond the far edge is empty", {205, 10, 206, 90}, 10, {200, 10, 200, 90}},
        {"min length longer than the box", {5, 5, 6, 6}, 300, {0, 0, 200, 100}},
    };
    for (const Case& c : cases) EXPECT_EQ(clampToBox(c.absolute, box, c.minLength), c.expected) << c.name;
    // The origin of the box is subtracted first.
    EXPECT_EQ(clampToBox({150, 70, 151, 71}, {100, 50, 300, 150}, 10), (Region{50, 20, 60, 30}));
    // Edges and origins at opposite ends of the int range: the differences do not wrap.
    const int far = 1 << 29;
    // Two 200x100 boxes, here and below, close to the ends of the int range. Subtracting such an
    // origin from an edge at 1 << 29 does not fit in an int, and a wrapped difference would put
    // the region on the wrong side of the box.
    const Region low{INT_MIN + 10, INT_MIN + 10, INT_MIN + 210, INT_MIN + 110};
    EXPECT_EQ(clampToBox({far, far, far, far}, low, 10), (Region{200, 100, 200, 100}));
    // Even -far lies above this box, so the result is again empty at the upper corner.
    EXPECT_EQ(clampToBox({-far, -far, far, far}, low, 10), (Region{200, 100, 200, 100}));
    const Region high{INT_MAX - 210, INT_MAX - 110, INT_MAX - 10, INT_MAX - 10};
    EXPECT_EQ(clampToBox({-far, -far, -far + 1, -far + 1}, high, 10), (Region{0, 0, 0, 0}));
    const float pad[2] = {1e9f, 1e9f};
    // The padding saturates at 1 << 29, and adding that to an origin near either end would leave
    // the int range; the region must still cover the whole box.
    EXPECT_EQ(clampToBox(automaticRegion(ContentBounds{0, 0, 0, 0}, true, low, pad), low, 10), (Region{0, 0, 200, 100}));
    EXPECT_EQ(clampToBox(automaticRegion(ContentBounds{0, 0, 0, 0}, true, high, pad), high, 10), (Region{0, 0, 200, 100}));
}

// The product is rounded to float and then truncated: 101 * 0.5 = 50.5 gives 50. For 20 * 0.7f the
// exact product lies just below 14, and float rounding makes it 14 where double precision would
// give 13. The padding fills the side up to the next multiple of 8: 563 needs 5 to reach 568, and
// a side of 0 needs none.
TEST(ProcessSize, SinglePrecisionProductsAndPaddingToMultiplesOf8)
{
    struct Case {
        int region;
        float scale;
        int process;
        int padding;
    };
    const Case cases[] = {
        {1000, 1.0f, 1000, 0}, {563, 1.0f, 563, 5}, {1920, 0.5f, 960, 0}, {1080, 0.5f, 540, 4},
        {101, 0.5f, 50, 6},    {57, 0.5f, 28, 4},   {20, 0.7f, 14, 2},    {3, 0.25f, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processSide(c.region, c.scale), c.process) << c.region << " at " << c.scale;
        // Uses the expected side and not the computed one, so an error in the scaling does not
        // show up as a padding error too.
        EXPECT_EQ(paddingToMultipleOf8(c.process), c.padding) << c.process;
    }
}

// The inputs cover both pieces of the curve: 0.010591 is where the linear part meets the
// logarithmic one, and -0.01 lies on the linear part.
TEST(LogC3, KnownValuesOfBothCurves)
{
    const at::Tensor x = at::tensor({0.0f, 0.010591f, 0.18f, 1.0f, -0.01f});
    const at::Tensor encoded = encodeLogC3(x);
    const float expected[] = {0.092809f, 0.14965783f, 0.391007f, 0.570632f, 0.03913245f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(encoded[i].item<float>(), expected[i], 2e-6f) << i;

    const at::Tensor decoded = decodeLogC3(at::tensor({0.0f, 1.0f}));
    // Black encodes to about 0.0928, so a code value of 0 decodes to a negative number.
    EXPECT_NEAR(decoded[0].item<float>(), -0.0172904f, 1e-6f);
    EXPECT_NEAR(decoded[1].item<float>(), 55.0801f, 1e-3f);
    // The published constants are rounded, so the round trip does not return exactly 1.
    EXPECT_NEAR(decodeLogC3(encodeLogC3(at::tensor({1.0f})))[0].item<float>(), 1.000003f, 1e-6f);
    // The limiting of huge values must let NaN through and not turn it into a number.
    EXPECT_TRUE(std::isnan(encodeLogC3(at::tensor({NAN}))[0].item<float>()));
    EXPECT_EQ(encoded.sizes(), x.sizes());

    // Magnitudes whose products would overflow, infinities included, encode as +-6e37:
    // finite, so that a network never sees an infinity.
    const at::Tensor wild = encodeLogC3(at::tensor({3e38f, INFINITY, 6e37f, -3e38f, -INFINITY, -6e37f}));
    EXPECT_TRUE(at::isfinite(wild).all().item<bool>()) << wild;
    // 6e37 times the curve's factor of about 5.56 is 3.3e38, just below the largest float, so
    // larger inputs are held to that magnitude. The log part then gives about 9.908; negative
    // inputs stay on the linear part.
    EXPECT_EQ(wild[0].item<float>(), wild[2].item<float>());
    EXPECT_EQ(wild[1].item<float>(), wild[2].item<float>());
    EXPECT_NEAR(wild[2].item<float>(), 9.908f, 1e-3f);
    EXPECT_EQ(wild[3].item<float>(), wild[5].item<float>());
    EXPECT_EQ(wild[4].item<float>(), wild[5].item<float>());
}

namespace {

// The aligned matte of a matte source whose alpha is 1 + x + 1000 y at absolute (x, y).
at::Tensor aligned(const Box& matteBox, const Box& main, std::string* printed = nullptr)
{
    // The source holds nothing but alpha, the channel the matte is read from.
    zhost::ImageSource matte(matteBox, DD::Image::Mask_Alpha);
    // Each pixel carries its own absolute position, so a shift by one row or column changes the
    // value read. The added 1 keeps the pixel at 0, 0 distinct from the zeros used as padding.
    matte.fill(DD::Image::Chan_Alpha, [](int x, int y) { return 1.0f + x + 1000.0f * y; });
    // Capturing has to start before the fetch and end after it. Without a string to fill, the
    // fetch gets a null stream and prints nothing.
    if (printed) testing::internal::CaptureStdout();
    at::Tensor m = fetchAlignedMatte(matte, main, printed ? &std::cout : nullptr);
    if (printed) *printed = testing::internal::GetCapturedStdout();
    return m;
}

// Value of the aligned matte at absolute (x, y) of the main box, rows bottom-up.
float valueAt(const at::Tensor& m, const Box& main, int x, int y) { return m[0][0][y - main.y()][x - main.x()].item<float>(); }

}  // namespace

// Whatever the matte's box, the result has the size of the main box: missing parts are filled with
// 0 and surplus parts are cut off.
TEST(MatteAlignment, AnyPairOfBoxesGivesTheMainBoxExactly)
{
    // Matte boxes relative to the main box's origin.
    struct Case {
        const char* name;
        Box matte;
    };
    const Case cases[] = {
        {"equal", {0, 0, 40, 30}},
        {"inside by 10", {10, 10, 30, 20}},
        {"covering", {-7, -3, 55, 41}},
        {"partly overlapping", {25, -10, 70, 12}},
        {"disjoint", {100, 100, 120, 130}},
        {"disjoint on the left", {-50, 0, -10, 30}},
    };
    // Two main boxes of the same 40x30 size, the second with a negative x, to catch code that
    // takes the origin as 0.
    for (const Box& main : {Box(0, 0, 40, 30), Box(-13, 7, 27, 37)}) {
        SCOPED_TRACE(::testing::Message() << "main box at " << main.x() << ", " << main.y());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Box matteBox(main.x() + c.matte.x(), main.y() + c.matte.y(), main.x() + c.matte.r(),
                               main.y() + c.matte.t());
            const at::Tensor m = aligned(matteBox, main);
            // Rows come before columns, so a 40x30 box gives 30, 40. A wrong size must stop the
            // test before pixels are indexed.
            ASSERT_EQ(m.sizes(), (std::vector<int64_t>{1, 1, 30, 40}));
            for (int y = main.y(); y < main.t(); ++y)
                for (int x = main.x(); x < main.r(); ++x) {
                    const bool inside = x >= matteBox.x() && x < matteBox.r() && y >= matteBox.y() && y < matteBox.t();
                    // Stops at the first wrong pixel rather than reporting up to 1200 of them for
                    // one shift.
                    ASSERT_EQ(valueAt(m, main, x, y), inside ? 1.0f + x + 1000.0f * y : 0.0f) << x << "," << y;
                }
        }
    }
}

// Equal boxes must report neither padding nor narrowing; a matte that is too narrow and too tall
// must report both.
TEST(MatteAlignment, DebugLinesNameEachSideThatDiffers)
{
    std::string printed;
    aligned(Box(0, 0, 40, 30), Box(0, 0, 40, 30), &printed);
    EXPECT_EQ(printed.find("Paddings"), std::string::npos);
    EXPECT_EQ(printed.find("Narrowings"), std::string::npos);
    EXPECT_NE(printed.find("Mask format mask_fx: 0, mask_fy: 0, mask_fr: 40, mask_ft: 30\n"), std::string::npos);
    EXPECT_NE(printed.find("full tensor_mask sizes after padding/narrowing: [1, 1, 30, 40]\n"), std::string::npos);

    // The matte is 20 wide and 45 high. Padding by 10 on each side gives 20 + 10 + 10 = 40
    // columns, and dropping 5 rows below and 10 above gives 45 - 5 - 10 = 30 rows.
    aligned(Box(10, -5, 30, 40), Box(0, 0, 40, 30), &printed);
    const char* expected =
        "Mask format mask_fx: 10, mask_fy: -5, mask_fr: 30, mask_ft: 40\n"
        "Filled the masking tensor with image data\n"
        "full tensor_mask sizes: [1, 1, 45, 20]\n"
        "Mask need padding in x, main fx: 0, and mask_fx: 10\n"
        "Mask need narrowing in y, main fy: 0, and mask_fy: -5\n"
        "Mask need padding in r, main fr: 40, and mask_fr: 30\n"
        "Mask need narrowing in t, main ft: 30, and mask_ft: 40\n"
        "Paddings, padx: 10, pady: 0, padr: 10, padt: 0\n"
        "Narrowings vertical, narrowy: 5, narrowt: 10\n"
        "full tensor_mask sizes after padding/narrowing: [1, 1, 30, 40]\n";
    EXPECT_EQ(printed, expected);
}

// The bounds are inclusive indices into the tensor's rows and columns, and a matte with nothing
// above 0 has none.
TEST(MatteAlignment, ContentBoundsOfTheNonZeroRowsAndColumns)
{
    at::Tensor m = at::zeros({1, 1, 6, 8});
    EXPECT_FALSE(matteContentBounds(m).has_value());
    m[0][0][2][3] = 0.5f;
    // Counts as content although it is tiny: the test is above 0, with no tolerance.
    m[0][0][4][6] = 1e-6f;
    // Counting this pixel would move the last row to 5 and the first column to 0.
    m[0][0][5][0] = -1.0f;  // not above 0
    const auto b = matteContentBounds(m);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->firstRow, 2);
    EXPECT_EQ(b->lastRow, 4);
    EXPECT_EQ(b->firstCol, 3);
    EXPECT_EQ(b->lastCol, 6);
}
