// The plane of the output matte's own layer: input 0's pixels with the keymix matte,
// built over the whole box, in the output-matte channel. Through the host's renderStripe,
// and directly for planes the host would not hand over.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "render/MatteOps.h"
#include "render/OutputMatteLayer.h"
#include "support/RenderTest.h"
#include "support/StageTest.h"

using namespace DD::Image;

namespace {

using XYFn = std::function<float(int x, int y)>;

// A matte input whose every read fails.
class UnreadableMatte : public zhost::ImageSource {
public:
    using ImageSource::ImageSource;
    // The exception leaves from inside the read itself, so the pass meets it in its first stage,
    // before any dilation or blur.
    void fetchPlane(ImagePlane&) override { throw std::runtime_error("matte read failed"); }
};

// The two amounts of one case; index 0 runs along x and index 1 along y, in the order of the
// node's own arrays.
struct Amounts {
    float dilation[2];
    float blur[2];
};

// A test connects input 0 and a matte, sets knobs or members, calls prepare() and renders a plane,
// then compares it with wholeBoxMatte(). That expectation goes through the same dilateMatte and
// blurMatte as the product code, so these tests check alignment, order of steps, region and
// channel slot, not the filters' own arithmetic.
class OutputMatteLayerTest : public ztest::RenderTest {
protected:
    // The size must stay in step with kBox, whose right and top edges are exclusive: 34 - 10 = 24
    // and 38 - 20 = 18. The box does not start at 0, so mixing absolute with box-relative
    // coordinates shows up as a shifted result.
    static constexpr int kW = 24;
    static constexpr int kH = 18;
    const Box kBox{10, 20, 34, 38};

    // The single-channel layer "keyout"; nothing else registers a channel in it, so its
    // plane prints as the layer's name.
    static Channel keyout() { return getChannel("keyout.mask"); }

    // Input 0 with rgba and the given extra channels, every channel a distinct ramp.
    zhost::ImageSource& input(const std::vector<Channel>& extra)
    {
        ChannelSet channels(Mask_RGBA);
        for (Channel c : extra) channels += c;
        return image(kBox, channels);
    }

    zhost::ImageSource& matteFrom(const Box& box, const XYFn& alpha)
    {
        // The matte goes to input 1 and carries alpha only. The function is evaluated in absolute
        // coordinates, not relative to the matte's box.
        zhost::ImageSource& src = connect(1, box, Mask_Alpha);
        src.fill(Chan_Alpha, alpha);
        return src;
    }

    // A matte reaching past input 0's box on the left and bottom and short of it on the
    // right and top, with values below 0, between 0 and 1 and above 1.
    zhost::ImageSource& spotMatte()
    {
        // The first condition that matches wins. The block of 1.7 covers nine pixels, columns 16
        // to 18 and rows 25 to 27, and each other special value inside input 0's box is a single
        // pixel.
        return matteFrom({6, 17, 30, 35}, [](int x, int y) {
            if (x >= 16 && x < 19 && y >= 25 && y < 28) return 1.7f;
            if (x == 23 && y == 31) return 0.4f;
            if (x == 8 || y == 18) return 1.0f;  // outside input 0's box: cut away
            return x == 25 && y == 24 ? -0.5f : 0.0f;
        });
    }

    void setAmounts(const Amounts& a)
    {
        // The node's members are written directly, not through the knobs, so even values such as
        // 1e10 or infinity reach the pass without going through knob text.
        std::copy(a.dilation, a.dilation + 2, node().matte_dilation);
        std::copy(a.blur, a.blur + 2, node().matte_blur);
    }

    // The keymix matte over the whole box, rows bottom-up: the matte aligned to input 0's
    // box pixel by pixel, clamped, dilated and blurred as the knobs say, and thresholded.
    at::Tensor wholeBoxMatte(const zhost::ImageSource& matte)
    {
        // Starting from zeros gives the value for pixels of input 0's box that the matte's box
        // does not cover, since the loop below skips them.
        at::Tensor aligned = at::zeros({1, 1, kH, kW});
        auto a = aligned.accessor<float, 4>();
        const Box& mb = matte.info().box();
        // Only the overlap of the two boxes is read. Subtracting the corner turns absolute into
        // box-relative positions: pixel (17, 26) lands in row 6, column 7.
        for (int y = kBox.y(); y < kBox.t(); ++y)
            for (int x = kBox.x(); x < kBox.r(); ++x)
                if (x >= mb.x() && x < mb.r() && y >= mb.y() && y < mb.t())
                    a[0][0][y - kBox.y()][x - kBox.x()] = matte.get(Chan_Alpha, x, y);
        // Dimension 2 holds the rows: the filters get them top-down, and the flip at the return
        // puts them bottom-up again. Clamping comes before the filters, so 1.7 enters them as 1
        // and -0.5 as 0.
        at::Tensor m = aligned.flip({2}).clamp(0.0, 1.0);
        const Zembrix& z = node();
        // One amount above 0 is enough to run the filter, which then receives both. With 0 and -1
        // it is skipped altogether.
        if (z.matte_dilation[0] > 0 || z.matte_dilation[1] > 0)
            m = zembrix::dilateMatte(m, z.matte_dilation[0], z.matte_dilation[1]);
        if (z.matte_blur[0] > 0 || z.matte_blur[1] > 0)
            m = zembrix::blurMatte(m, z.matte_blur[0], z.matte_blur[1], zembrix::gaussianKernel1D, nullptr);
        // The threshold comes last, so even the faintest tail of the blur becomes 1. Applied
        // before the blur, it would leave soft edges in a matte that should hold only 0 and 1.
        if (z.output_matte_binary) m = (m > 0).to(at::kFloat);
        return m.flip({2}).contiguous();
    }

    static float at2(const at::Tensor& bottomUp, int row, int col) { return bottomUp[0][0][row][col].item<float>(); }

    // Mismatches of channel c against `expected` (absolute coordinates), the first few named.
    static std::string mismatches(const ImagePlane& p, Channel c, const XYFn& expected)
    {
        std::ostringstream o;
        int count = 0;
        // The channel's place in the plane is looked up, so the helper works for planes with one
        // channel or several.
        const int slot = p.chanNo(c);
        for (int y = p.bounds().y(); y < p.bounds().t(); ++y)
            for (int x = p.bounds().x(); x < p.bounds().r(); ++x) {
                const float got = p.at(x, y, slot), want = expected(x, y);
                // The comparison is exact, without tolerance. A NaN equals nothing, itself
                // included, so it counts as a mismatch too.
                if (got == want) continue;
                if (count++ < 4) o << getName(c) << " at " << x << ", " << y << ": " << got << " for " << want << "; ";
            }
        // No text means no mismatch, which is why the callers compare the result with an empty
        // string; otherwise the text ends with the full count.
        if (count) o << count << " pixels differ";
        return o.str();
    }
    static std::string matches(const ImagePlane& p, Channel c, const at::Tensor& bottomUp, int fx, int fy)
    {
        // fx and fy are the absolute position of the tensor's element [0][0]. With 10 and 20,
        // pixel (17, 26) is compared with row 6, column 7.
        auto m = bottomUp.accessor<float, 4>();
        return mismatches(p, c, [&](int x, int y) { return m[0][0][y - fy][x - fx]; });
    }
    static std::string matchesSource(const ImagePlane& p, Channel c, const zhost::ImageSource& src)
    {
        return mismatches(p, c, [&](int x, int y) { return src.get(c, x, y); });
    }

    void clearRecords()
    {
        // The tests compare the exact lists of errors and progress values, so what an earlier
        // render in the same test recorded has to go first.
        host->node().errors.clear();
        host->node().progress.clear();
    }
};

// The values come as steps end: 0.25 once the matte is read, 0.5 once the dilation step is over. A
// step whose amounts are zero still reports, so a complete pass gives all four.
const std::vector<double> kAllProgress{0.25, 0.5, 0.75, 1.0};

}  // namespace

TEST_F(OutputMatteLayerTest, FullFrameWritesTheWholeAlignedClampedDilatedBlurredMatte)
{
    const Channel mask = keyout();
    input({mask});
    const zhost::ImageSource& matte = spotMatte();
    host->setKnob("output_matte", "keyout.mask");
    host->setKnob("process", "Full frame");
    // One prepare() serves all the cases. The loops change members of the node directly, and both
    // the render and wholeBoxMatte() pick up the new values.
    prepare();

    struct Case {
        const char* name;
        Amounts amounts;
    };
    // The last three cases take the branches apart: dilation without blur, blur without dilation,
    // and neither, where zero and negative amounts both count as off.
    const Case cases[] = {
        {"defaults of the panel", {{40, 40}, {20, 20}}},
        {"small, fractional amounts", {{1.5f, 0.5f}, {2.4f, 0.4f}}},
        {"dilation only", {{3, 0}, {0, 0}}},
        {"blur only, one axis", {{0, -1}, {0, 2.0f}}},
        {"neither: the clamped aligned matte itself", {{0, 0}, {-3, 0}}},
    };
    for (bool binary : {true, false}) {
        node().output_matte_binary = binary;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", soft"));
            clearRecords();
            setAmounts(c.amounts);
            ImagePlane p = render(mask);
            // Fatal, because the range check below reads slot 0 and that must be the matte
            // channel.
            ASSERT_EQ(p.channels(), ChannelSet(mask));
            EXPECT_TRUE(errors().empty());
            EXPECT_EQ(progress(), kAllProgress);

            // Built from the node's present amounts, so it has to be called after setAmounts() and
            // before the next case changes them.
            const at::Tensor expected = wholeBoxMatte(matte);
            EXPECT_EQ(matches(p, mask, expected, kBox.x(), kBox.y()), "");
            // The blur's taps sum to 1 only up to float rounding.
            for (int y = kBox.y(); y < kBox.t(); ++y)
                for (int x = kBox.x(); x < kBox.r(); ++x) {
                    const float v = p.at(x, y, 0);
                    ASSERT_TRUE(binary ? v == 0.0f || v == 1.0f : v >= 0.0f && v <= 1.0f + 1e-6f)
                        << v << " at " << x << ", " << y;
                }
        }
    }
    // The clamped matte with neither amount, pinned down: 1.7 gives 1, -0.5 gives 0, and
    // the parts of the matte outside input 0's box are gone.
    node().output_matte_binary = false;
    // The last case's amounts are still on the node, so neither filter runs here and the values
    // can be read off spotMatte() directly.
    ImagePlane p = render(mask);
    EXPECT_EQ(p.at(17, 26, 0), 1.0f);
    EXPECT_EQ(p.at(23, 31, 0), 0.4f);
    EXPECT_EQ(p.at(25, 24, 0), 0.0f);
    EXPECT_EQ(p.at(10, 30, 0), 0.0f);
    // The layer is built from the inputs alone; not one of the renders above may run a network.
    EXPECT_EQ(networkCalls(), 0);
}

TEST_F(OutputMatteLayerTest, InFullFrameTheWrittenMatteIsTheMainPassKeymixMatte)
{
    const Channel mask = keyout();
    input({mask});
    spotMatte();
    host->setKnob("process", "Full frame");
    host->setKnob("color_matching", "false");
    host->setKnob("matte_dilation", "2 1");
    host->setKnob("matte_blur", "1.2 0.8");
    // The same matte is rendered twice in each mode, once by the main pass into alpha and once as
    // its own layer, and the two must agree to the last bit.
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "soft");
        clearRecords();
        host->setKnob("output_matte_binary", binary ? "true" : "false");

        host->setKnob("output_matte", "rgba.alpha");
        // The main pass inpaints, so it is given a stand-alone network here; the layer render
        // further down is prepared without one.
        prepare(ztest::identityInpaint());
        ImagePlane rgba = render(Mask_RGBA);
        ASSERT_TRUE(errors().empty()) << host->node().lastError();

        host->setKnob("output_matte", "keyout.mask");
        prepare();
        ImagePlane layer = render(mask);
        ASSERT_TRUE(errors().empty()) << host->node().lastError();
        // The two planes differ in layout: alpha is looked up in the rgba plane by channel, while
        // mismatches() finds the mask's slot in the layer plane.
        EXPECT_EQ(mismatches(layer, mask, [&](int x, int y) { return rgba.at(x, y, rgba.chanNo(Chan_Alpha)); }), "");
    }
}

TEST_F(OutputMatteLayerTest, TheMatteGoesIntoItsOwnSlotAndEveryOtherChannelIsInput0s)
{
    // A layer with two channels needs a name of its own. Adding a second channel to "keyout" would
    // change how that layer's plane prints in the other tests.
    const Channel mask = getChannel("keypair.mask");
    const Channel edge = getChannel("keypair.edge");
    zhost::ImageSource& src = input({mask, edge});
    const zhost::ImageSource& matte = spotMatte();
    host->setKnob("input_channels", "all");  // the layer's channels are processed channels too
    host->setKnob("process", "Full frame");
    // Each channel takes its turn as the target, so a matte written to a fixed slot and not to the
    // chosen channel would fail one of the two rounds.
    for (Channel target : {mask, edge}) {
        SCOPED_TRACE(getName(target));
        clearRecords();
        host->setKnob("output_matte", getName(target));
        prepare();
        ChannelSet layer;
        layer += mask;
        layer += edge;
        ImagePlane p = render(layer);
        ASSERT_TRUE(errors().empty()) << host->node().lastError();
        const Channel other = target == mask ? edge : mask;
        EXPECT_EQ(matches(p, target, wholeBoxMatte(matte), kBox.x(), kBox.y()), "");
        // The channel that is not the target must hold input 0's own pixels, unchanged by the
        // matte.
        EXPECT_EQ(matchesSource(p, other, src), "");
    }
    EXPECT_EQ(networkCalls(), 0);
}

TEST_F(OutputMatteLayerTest, AutomaticMeasuresTheRegionOnTheProcessedMatte)
{
    const Channel mask = keyout();
    input({mask});
    // One 2 x 2 spot: columns 15 and 16, rows 26 and 27 of the box that starts at (10, 20).
    const zhost::ImageSource& matte = matteFrom(kBox, [](int x, int y) {
        return x >= 15 && x < 17 && y >= 26 && y < 28 ? 1.0f : 0.0f;
    });
    host->setKnob("output_matte", "keyout.mask");
    host->setKnob("process", "Automatic");
    prepare();

    struct Case {
        const char* name;
        Amounts amounts;
        float padding[2];
    };
    // Measured on the unprocessed spot, a padding below the dilation would cut the
    // dilated matte; measured on the processed one it cuts nothing. A negative padding
    // shows where the cut lies.
    const Case cases[] = {
        {"dilation wider than the padding", {{3, 0}, {0, 0}}, {1, 1}},
        {"blur wider than the padding", {{0, 0}, {2.4f, 2.4f}}, {0, 0}},
        {"no padding, nothing processed", {{0, 0}, {0, 0}}, {0, 0}},
        {"negative padding", {{2, 1}, {0, 0}}, {-1, -2}},
    };
    for (bool binary : {true, false}) {
        node().output_matte_binary = binary;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (binary ? ", binary" : ", soft"));
            clearRecords();
            setAmounts(c.amounts);
            // The padding goes straight into the node's member, as the amounts do, so negative
            // values are taken as they are.
            std::copy(c.padding, c.padding + 2, node().process_bbox_padding);
            ImagePlane p = render(mask);
            ASSERT_TRUE(errors().empty()) << host->node().lastError();
            EXPECT_EQ(progress(), kAllProgress);

            // The region: the processed matte's bounds (rows bottom-up) widened by the
            // padding, box-relative, each edge clamped, no minimum side.
            const at::Tensor whole = wholeBoxMatte(matte);
            // The bounds start inverted, so the first pixel above 0 replaces both ends. They are
            // usable only if there is such a pixel, which the spot provides in every case here.
            int rows[2] = {kH, -1}, cols[2] = {kW, -1};
            for (int i = 0; i < kH; ++i)
                for (int j = 0; j < kW; ++j)
                    if (at2(whole, i, j) > 0) {
                        rows[0] = std::min(rows[0], i);
                        rows[1] = std::max(rows[1], i);
                        cols[0] = std::min(cols[0], j);
                        cols[1] = std::max(cols[1], j);
                    }
            // Both ends may equal the size, since the region's right and top edges are exclusive.
            // The value is already whole after floor or ceil, so the cast drops nothing.
            auto clampTo = [](float v, int size) { return std::max(0, std::min(size, static_cast<int>(v))); };
            // The low edge rounds down and the high edge up; the 1 added to the maximum turns the
            // last covered index into an exclusive edge. For the bare spot without padding,
            // columns 5 and 6 give 5 to 7 and rows 6 and 7 give 6 to 8.
            const int x0 = clampTo(std::floor(cols[0] - c.padding[0]), kW);
            const int r0 = clampTo(std::ceil(cols[1] + 1 + c.padding[0]), kW);
            const int y0 = clampTo(std::floor(rows[0] - c.padding[1]), kH);
            const int t0 = clampTo(std::ceil(rows[1] + 1 + c.padding[1]), kH);
            auto inside = [&](int i, int j) { return i >= y0 && i < t0 && j >= x0 && j < r0; };
            EXPECT_EQ(mismatches(p, mask,
                                 [&](int x, int y) {
                                     const int i = y - kBox.y(), j = x - kBox.x();
                                     // Outside the region the layer holds 0, not input 0's pixels.
                                     return inside(i, j) ? at2(whole, i, j) : 0.0f;
                                 }),
                      "");
            int cut = 0;
            // Counts matte pixels above 0 that the region leaves out. Without this count the
            // comparison above could pass even if the case never cut anything.
            for (int i = 0; i < kH; ++i)
                for (int j = 0; j < kW; ++j) cut += !inside(i, j) && at2(whole, i, j) > 0;
            // Looking at the x padding alone is enough, because the one case with negative padding
            // has it on both axes.
            if (c.padding[0] >= 0) {
                EXPECT_EQ(cut, 0);
            } else {
                EXPECT_GT(cut, 0);       // the case does cut the matte
                EXPECT_LT(t0 - y0, 10);  // and keeps a region below the minimum side
            }
        }
    }
}

TEST_F(OutputMatteLayerTest, AnEmptyMatteInAutomaticGivesTheWholeBoxAllZero)
{
    const Channel mask = getChannel("keytriple.mask");
    const Channel edge = getChannel("keytriple.edge");
    zhost::ImageSource& src = input({mask, edge});
    // This matte covers all of input 0's box with -1 or 0. Clamping turns both into 0, so there
    // are no bounds to measure, and that must not count as an error.
    matteFrom({0, 0, 50, 50}, [](int x, int y) { return x < 30 && y < 30 ? -1.0f : 0.0f; });  // none above 0
    host->setKnob("output_matte", "keytriple.mask");
    host->setKnob("process", "Automatic");
    prepare();
    ChannelSet layer;
    layer += mask;
    layer += edge;
    ImagePlane p = render(layer);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(mismatches(p, mask, [](int, int) { return 0.0f; }), "");
    // The layer's other channel is still copied from input 0 over the whole box.
    EXPECT_EQ(matchesSource(p, edge, src), "");
}

TEST_F(OutputMatteLayerTest, TypedAndMatteBoxRegionsCutTheMatteAsTheyAreWithoutLengthening)
{
    const Channel mask = keyout();
    input({mask});
    // A matte of 1 over most of the box, so that every cut shows.
    const zhost::ImageSource& matte = matteFrom({10, 20, 30, 36}, [](int, int) { return 1.0f; });
    host->setKnob("output_matte", "keyout.mask");
    host->setKnob("matte_dilation", "1 0");
    host->setKnob("matte_blur", "0.4 0");
    prepare();

    struct Case {
        const char* name;
        const char* process;
        float region[4];   // absolute, as typed
        float padding[2];  // matte box mode
        int x, y, r, t;    // box-relative region expected
    };
    // Typed corners are made box-relative, low edges rounded down and high edges up, then clamped.
    // In the first case 15.5 gives 5, 24.2 gives 4, 18.1 gives 19 - 10 = 9 and 26.9 gives 27 - 20
    // = 7. The matte box modes start from the matte input's own box, here 0 to 20 by 0 to 16:
    // narrowed by 3 and 1.5 it becomes 3 to 17 by 1 to 15.
    const Case cases[] = {
        {"typed, smaller than min_length", "Specify region", {15.5f, 24.2f, 18.1f, 26.9f}, {0, 0}, 5, 4, 9, 7},
        {"typed, one pixel", "Specify region", {20, 30, 21, 31}, {0, 0}, 10, 10, 11, 11},
        {"typed, over the left and bottom edges", "Specify region", {5, 10, 14, 22}, {0, 0}, 0, 0, 4, 2},
        {"typed, over the right and top edges", "Specify region", {30, 35, 90, 99}, {0, 0}, 20, 15, 24, 18},
        {"typed, wholly right of the box", "Specify region", {40, 22, 60, 30}, {0, 0}, 24, 2, 24, 10},
        {"typed, wholly below the box", "Specify region", {12, -40, 30, 5}, {0, 0}, 2, 0, 20, 0},
        {"typed, far outside", "Specify region", {-900000, -900000, -800000, -800000}, {0, 0}, 0, 0, 0, 0},
        {"typed, inverted", "Specify region", {25, 30, 15, 25}, {0, 0}, 15, 10, 5, 5},
        {"matte box widened", "Matte input's bbox", {0, 0, 0, 0}, {1, 2}, 0, 0, 21, 18},
        {"matte box narrowed", "Matte input's bbox", {0, 0, 0, 0}, {-3, -1.5f}, 3, 1, 17, 15},
    };
    // Computed once, because the cases change only the region and the padding, and neither enters
    // the matte itself.
    const at::Tensor whole = wholeBoxMatte(matte);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        host->setKnob("process", c.process);
        std::copy(c.region, c.region + 4, node().process_region);
        std::copy(c.padding, c.padding + 2, node().process_bbox_padding);
        ImagePlane p = render(mask);
        ASSERT_TRUE(errors().empty()) << host->node().lastError();
        EXPECT_EQ(mismatches(p, mask,
                             [&](int x, int y) {
                                 const int i = y - kBox.y(), j = x - kBox.x();
                                 // An empty or inverted region, such as 15 to 5, satisfies no
                                 // pixel, so the whole plane is expected to be 0 and the render
                                 // must still succeed.
                                 return i >= c.y && i < c.t && j >= c.x && j < c.r ? at2(whole, i, j) : 0.0f;
                             }),
                  "");
    }
}

TEST_F(OutputMatteLayerTest, AFailingStageLeavesThePlaneUnwrittenWithItsMessage)
{
    const Channel mask = keyout();
    host->setKnob("output_matte", "keyout.mask");
    struct Case {
        const char* name;
        const char* message;
        const char* exceptionText;  // a part of it
        Box box;
        bool unreadableMatte;
        Amounts amounts;
        // The progress reported before the failure, which tells how many steps were completed.
        std::vector<double> progress;
    };
    // The order of the stages shows in the progress: a failed read reports nothing, a failed
    // dilation only 0.25, a failed blur 0.25 and 0.5. The infinite blur has no dilation and still
    // reports 0.5, as a skipped step counts as done.
    const Case cases[] = {
        {"the matte cannot be read", "Error in the matte processing", "matte read failed", kBox, true,
         {{1, 1}, {1, 1}}, {}},
        // An empty box leaves the dilation nothing to pool over.
        {"an empty box to dilate", "Error dilating the matte", "[1, 1, 18, 0]", {10, 20, 10, 38}, false,
         {{1, 0}, {1, 1}}, {0.25}},
        {"a blur with more taps than a kernel holds", "Error blurring the matte", "taps", kBox, false,
         {{1, 0}, {1e10f, 0}}, {0.25, 0.5}},
        {"an infinite blur", "Error blurring the matte", "taps", kBox, false, {{0, 0}, {0, INFINITY}}, {0.25, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        // The vector owns the input images while the host holds plain pointers to them. Both
        // inputs have to be connected again, as the lines below do, before anything is prepared or
        // rendered.
        sources.clear();
        zhost::ImageSource& src = image(c.box, [&] {
            ChannelSet s(Mask_RGBA);
            s += mask;
            return s;
        }());
        if (c.unreadableMatte) {
            // The image must be in the vector before its pointer goes to the host, so that it
            // outlives the render.
            sources.push_back(std::make_unique<UnreadableMatte>(kBox, Mask_Alpha));
            host->setInput(1, sources.back().get());
        } else {
            matteFrom(kBox, [](int x, int) { return x < 20 ? 1.0f : 0.0f; });
        }
        setAmounts(c.amounts);
        prepare();
        ImagePlane p;
        const std::string out = renderCapturing(mask, &p);
        // Exactly one error: the stages after the failing one must not run and add messages of
        // their own.
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
        EXPECT_NE(out.find(std::string(c.message) + "\n"), std::string::npos) << out;
        // The position just after the message and its line break. Searching from there requires
        // the exception's text to follow the message, not merely to appear somewhere in the
        // output.
        const size_t line = out.find(c.message) + std::string(c.message).size() + 1;
        EXPECT_NE(out.find(c.exceptionText, line), std::string::npos) << out;
        EXPECT_EQ(progress(), c.progress);
        // The plane was never made writable, and input 0 was never fetched: the pass touches them
        // only after the matte is finished.
        EXPECT_FALSE(p.isWritable());
        EXPECT_EQ(src.fetchCount(), 0);
    }
}

TEST_F(OutputMatteLayerTest, ThePassPrintsItsLinesInOrderWithDebugOn)
{
    const Channel mask = keyout();
    input({mask});
    matteFrom(kBox, [](int x, int y) { return x == 20 && y == 30 ? 1.0f : 0.0f; });
    host->setKnob("output_matte", "keyout.mask");
    host->setKnob("debug", "true");
    host->setKnob("matte_dilation", "1 0");
    host->setKnob("matte_blur", "2 0");
    prepare();
    const std::string out = renderCapturing(mask);
    // Blur amounts of 2 and 0 are printed as 5 and 3, the kernel sizes checked further down, so an
    // axis with amount 0 still goes through a kernel of three taps when the other axis is blurred.
    const std::vector<std::string> inOrder = {
        "renderStripe for output matte layer keyout.\n",
        "Need to produce the channel keyout.mask.\n",
        "Got a mask connected\n",
        "Mask format mask_fx: 10, mask_fy: 20, mask_fr: 34, mask_ft: 38\n",
        "full tensor_mask sizes after padding/narrowing: [1, 1, 18, 24]\n",
        "Done dilating the matte\n",
        "Blurring the matte, amountX 5\n",
        "Blurring the matte, amountY 3\n",
        "Done with conv2d, tensor_mask sizes [1, 1, 18, 24]\n",
        "The channel keyout.mask got colorIndex: " + std::to_string(colourIndex(mask)) + "\n",
    };
    // Each search starts behind the line found before, which enforces the order. Other output may
    // stand in between.
    size_t at = 0;
    for (const std::string& line : inOrder) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << out;
        at = found + line.size();
    }
    EXPECT_EQ(out.find("Using min_length"), std::string::npos);  // no minimum side here
    // The blur drew its kernels from the node's cache.
    EXPECT_EQ(node().gaussianKernels.gaussKernelXSize, 5);
    EXPECT_EQ(node().gaussianKernels.gaussKernelYSize, 3);

    // With both amounts at 0 the dilation is skipped, and its line has to vanish with it.
    host->setKnob("matte_dilation", "0 0");
    EXPECT_EQ(renderCapturing(mask).find("Done dilating the matte"), std::string::npos);
}

// Planes the host does not hand over for this layer, given to the pass directly.
TEST_F(OutputMatteLayerTest, APlaneWithoutTheChannelGetsOnlyInput0AndAnOddPlaneIsLeftAlone)
{
    const Channel mask = getChannel("keyquad.mask");
    const Channel edge = getChannel("keyquad.edge");
    zhost::ImageSource& src = input({mask, edge});
    // The pass called directly, with a settings struct and a recording host.
    ztest::FakeRenderHost fake;
    // The fake host takes plain pointers; the images belong to the fixture and outlive every call
    // in this test.
    fake.imageInput = &src;
    fake.matteInput = &spotMatte();
    zembrix::RenderSettings settings;
    settings.output_matte = mask;
    // Full frame keeps the region out of the picture, so the planes alone decide the outcome. The
    // other settings stay at their defaults.
    settings.process = zembrix::ProcessMode::FullFrame;
    zembrix::Networks networks;
    zembrix::GaussianKernelCache kernels;
    zembrix::RenderContext ctx{fake, nullptr, networks, kernels};
    zembrix::PassEntry entry;
    // The entry carries the box and its size separately, so the three have to agree.
    entry.box = kBox;
    entry.W = kW;
    entry.H = kH;

    // Neither set contains the output-matte channel, so the finished matte has no slot to go to.
    // The pass must still run to its end, report all its progress and fill the plane from input 0.
    for (const ChannelSet& channels : {ChannelSet(edge), ChannelSet(Mask_RGBA)}) {
        SCOPED_TRACE(ztest::textOf(channels));
        fake.errors.clear();
        fake.reported.clear();
        ImagePlane p(kBox, false, channels, static_cast<int>(channels.size()));
        zembrix::renderOutputMatteLayer(settings, ctx, entry, p);
        EXPECT_TRUE(fake.errors.empty());
        EXPECT_EQ(fake.reported, kAllProgress);
        foreach (c, channels)
            EXPECT_EQ(matchesSource(p, c, src), "");
    }

    ChannelSet layer;
    layer += mask;
    layer += edge;
    struct Case {
        const char* name;
        Box box;
        bool packed;
        int comps;
    };
    // Each case departs from the expected plane in one respect: its box, its packing or its number
    // of components.
    const Case cases[] = {
        {"shifted box", {11, 20, 35, 38}, false, 2},
        {"smaller box", {10, 20, 30, 38}, false, 2},
        {"packed", kBox, true, 2},
        {"one component for two channels", kBox, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.errors.clear();
        ImagePlane p(c.box, c.packed, layer, c.comps);
        p.makeWritable();
        // The buffer is filled with -7 beforehand so that any write shows. It holds width x height
        // x components floats, and the cast comes first so that the product is computed in size_t.
        std::fill(p.writable(), p.writable() + static_cast<size_t>(c.box.w()) * c.box.h() * c.comps, -7.0f);
        // Input 0 was already read in the loop above, so the check compares with this count and
        // not with 0.
        const int fetches = src.fetchCount();
        // The capture only keeps the pass's printed message out of the test log; its text is
        // dropped.
        testing::internal::CaptureStdout();
        zembrix::renderOutputMatteLayer(settings, ctx, entry, p);
        testing::internal::GetCapturedStdout();
        // A plane that does not fit is reported under the blur stage's message, once, and input 0
        // is not read for it.
        EXPECT_EQ(fake.errors, std::vector<std::string>{"Error blurring the matte"});
        EXPECT_EQ(src.fetchCount(), fetches);
        // All components are checked, not just one channel, so a partly written plane fails as
        // well.
        for (size_t i = 0; i < static_cast<size_t>(c.box.w()) * c.box.h() * c.comps; ++i)
            ASSERT_EQ(p.readable()[i], -7.0f) << i;
    }
}
