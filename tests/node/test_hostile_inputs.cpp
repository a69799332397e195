// Hostile pixels, boxes and knobs through whole renders: NaN, infinities and huge values
// in the image and the matte, degenerate and far-off boxes, wild amounts. Every render
// ends with a defined plane or a stage error that leaves the plane as the host handed it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <torch/cuda.h>

#include "support/RenderTest.h"

using namespace DD::Image;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Blanks the hole and mixes each pixel with two neighbours, with weights of both signs, as
// the first layers of a real network do: an infinity in the hole comes out as NaN, and
// so does a NaN anywhere, spreading to the neighbours.
torch::jit::Module mixingInpaint()
{
    return ztest::scriptModule(
        "def forward(self, image, mask):\n"
        "    known = image * (1.0 - mask)\n"
        "    return 2.0 * known - 0.5 * known.roll(1, 2) - 0.5 * known.roll(1, 3) + 0.5 * mask\n");
}

const char* const kModes[] = {"Full frame", "Specify region", "Matte input's bbox", "Automatic"};

// A 48 x 40 image with a negative origin, an 8 x 8 hole, and a matte whose box is smaller
// than the image's, so that every mode has a region of its own.
const Box kBox{-20, -12, 28, 28};
const Box kMatteBox{-10, -6, 18, 20};
const Box kHole{0, 0, 8, 8};

float ramp(Channel c, int x, int y) { return 0.1f * static_cast<float>(c) + 0.01f * (x + 20) + 0.005f * (y + 12); }

}  // namespace

class HostileRenderTest : public ztest::RenderTest {
protected:
    // The scene's knobs: small dilation and blur, so that much of the frame lies outside
    // the keymix matte, and the keymix matte written into alpha, where the checks read it.
    void knobs(const char* mode, const char* scale, bool colour)
    {
        host->setKnob("process", mode);
        host->setKnob("process_region", "-12 -8 20 24");
        host->setKnob("process_bbox_padding", "6 6");
        host->setKnob("process_scale", scale);
        host->setKnob("qvr_max_size", "16");
        host->setKnob("matte_dilation", "2 2");
        host->setKnob("matte_blur", "2 2");
        host->setKnob("color_matching", colour ? "true" : "false");
        host->setKnob("output_matte", "rgba.alpha");
        host->setKnob("output_matte_binary", "false");
    }

    // Validates with the networks in place; the upscaler runs at every scale below 1.
    void ready(torch::jit::Module network)
    {
        prepare(network);
        node().model_upscale = ztest::repeatUpscale(2);
        node().upscaleFactor = 2;
        host->node().errors.clear();
    }

    // Renders rgba; false (with a failure recorded) when the render threw or reported an
    // error and yet wrote the plane.
    bool renderChecked(ImagePlane& p)
    {
        testing::internal::CaptureStdout();
        bool threw = false;
        try {
            p = render(Mask_RGBA);
        } catch (const std::exception& e) {
            threw = true;
            ADD_FAILURE() << "the render threw: " << e.what();
        }
        printed = testing::internal::GetCapturedStdout();
        if (threw) return false;
        if (host->node().hasError()) {
            EXPECT_TRUE(untouched(p)) << "a failing render wrote the plane: " << host->node().lastError();
            return false;
        }
        EXPECT_FALSE(untouched(p)) << printed;
        return !untouched(p);
    }

    std::string printed;  // by the last render

    // Every rgb pixel whose keymix matte (alpha) is not above 0 is input 0's, bit for bit.
    std::string changedOutsideTheMatte(const ImagePlane& p, zhost::ImageSource& src)
    {
        std::ostringstream o;
        const Box& b = p.bounds();
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x) {
                if (p.at(x, y, p.chanNo(Chan_Alpha)) > 0.0f) continue;
                for (Channel c : {Chan_Red, Chan_Green, Chan_Blue})
                    if (bitsOf(p.at(x, y, p.chanNo(c))) != bitsOf(src.get(c, x, y)))
                        o << getName(c) << " at " << x << ", " << y << ": " << p.at(x, y, p.chanNo(c)) << " for "
                          << src.get(c, x, y) << "\n";
            }
        return o.str();
    }

    // How many pixels of each channel of `channels` are not finite where `counts` says so.
    static std::string notFiniteWhere(const ImagePlane& p, const ChannelSet& channels,
                                      const std::function<bool(Channel, int, int)>& counts)
    {
        std::ostringstream o;
        foreach (c, channels) {
            int count = 0, fx = 0, fy = 0;
            const Box& b = p.bounds();
            for (int y = b.y(); y < b.t(); ++y)
                for (int x = b.x(); x < b.r(); ++x)
                    if (counts(c, x, y) && !std::isfinite(p.at(x, y, p.chanNo(c))) && count++ == 0) {
                        fx = x;
                        fy = y;
                    }
            if (count) o << getName(c) << ": " << count << " pixels, the first at " << fx << ", " << fy << "\n";
        }
        return o.str();
    }
    static std::string notFinite(const ImagePlane& p, const ChannelSet& channels)
    {
        return notFiniteWhere(p, channels, [](Channel, int, int) { return true; });
    }
    // The rgb pixels that are not finite though their input is.
    static std::string finiteInputsMadeNotFinite(const ImagePlane& p, zhost::ImageSource& src)
    {
        return notFiniteWhere(p, Mask_RGB, [&](Channel c, int x, int y) { return std::isfinite(src.get(c, x, y)); });
    }
};

// One hostile value at one spot, in every mode, at both scales, with colour matching on and
// off. Outside the keymix matte the input passes bit for bit. Every pixel whose input is
// finite comes out finite, unless a NaN in the image reached the network; the output
// matte is finite unless the matte holds a NaN.
TEST_F(HostileRenderTest, HostilePixelsNeverChangeWhatLiesOutsideTheMatteAndFiniteImagesStayFinite)
{
    struct Spot {
        const char* name;
        bool inMatte;
        int x, y;
    };
    const Spot spots[] = {
        {"image, in the hole", false, 3, 4},       {"image, beside the hole", false, 9, 3},
        {"image, far from the hole", false, -18, 25}, {"matte, in the hole", true, 3, 4},
        {"matte, beside the hole", true, 9, 3},    {"matte, far from the hole", true, 15, 18},
    };
    const float hostile[] = {kNaN, kInf, -kInf, 3e38f, -3e38f};
    for (const Spot& spot : spots)
        for (float v : hostile)
            for (const char* mode : kModes)
                for (const char* scale : {"1", "0.5"})
                    for (bool colour : {true, false}) {
                        SCOPED_TRACE(::testing::Message() << spot.name << " = " << v << ", " << mode << ", scale "
                                                          << scale << (colour ? ", colour matching" : ""));
                        sources.clear();
                        zhost::ImageSource& src = image(kBox, Mask_RGBA, ramp);
                        zhost::ImageSource& m = matte(kMatteBox, kHole);
                        if (spot.inMatte)
                            m.set(Chan_Alpha, spot.x, spot.y, v);
                        else
                            foreach (c, src.channels())
                                src.set(c, spot.x, spot.y, v);
                        knobs(mode, scale, colour);
                        ready(mixingInpaint());
                        ImagePlane p;
                        if (!renderChecked(p)) {
                            ADD_FAILURE() << "no plane: " << printed;
                            continue;
                        }
                        EXPECT_EQ(changedOutsideTheMatte(p, src), "");
                        // The output matte comes from the matte alone.
                        if (!(spot.inMatte && std::isnan(v))) {
                            EXPECT_EQ(notFinite(p, Mask_Alpha), "");
                        }
                        // A NaN in the image reaches the network, whose arithmetic may
                        // spread it over the repaint; inside the matte only, as above.
                        if (!spot.inMatte && std::isnan(v)) continue;
                        EXPECT_EQ(finiteInputsMadeNotFinite(p, src), "");
                    }
}

// A NaN in the matte is no hole: the network's mask leaves it out. The keymix matte's
// dilation and blur carry it over their reach, and there the matte is not above 0, so
// input 0's pixels stay, in the hole too; the output matte shows the NaN there.
TEST_F(HostileRenderTest, ANaNInTheMatteIsNoHoleAndKeepsInput0WhereDilationAndBlurCarryIt)
{
    zhost::ImageSource& src = image(kBox, Mask_RGBA, ramp);
    matte(kMatteBox, kHole).set(Chan_Alpha, 3, 4, kNaN);
    knobs("Full frame", "1", false);
    ready(ztest::recordingInpaint());
    ImagePlane p;
    ASSERT_TRUE(renderChecked(p));

    // The network's mask runs top-down over the box, padded at the right and bottom.
    const at::Tensor mask = networkMask();
    const auto maskAt = [&](int x, int y) { return mask[0][0][kBox.t() - 1 - y][x - kBox.x()].item<float>(); };
    EXPECT_EQ(maskAt(3, 4), 0.0f);
    EXPECT_EQ(maskAt(4, 4), 1.0f);

    // Dilation 2 + 2 is a diamond of radius 4; a blur of 2 has 5 taps, 2 on each side.
    const auto reached = [](int x, int y) {
        for (int a = -4; a <= 4; ++a)
            for (int b = -4 + std::abs(a); b <= 4 - std::abs(a); ++b)
                if (std::abs(x - 3 - a) <= 2 && std::abs(y - 4 - b) <= 2) return true;
        return false;
    };
    int reachedPixels = 0;
    for (int y = kBox.y(); y < kBox.t(); ++y)
        for (int x = kBox.x(); x < kBox.r(); ++x) {
            const float alpha = p.at(x, y, p.chanNo(Chan_Alpha));
            ASSERT_EQ(std::isnan(alpha), reached(x, y)) << x << ", " << y;
            reachedPixels += reached(x, y);
        }
    EXPECT_EQ(reachedPixels, 129);
    EXPECT_EQ(changedOutsideTheMatte(p, src), "");  // the reached pixels among them
    EXPECT_EQ(notFinite(p, Mask_RGB), "");
}

// The blend weighs input 0 by 1 - matte, which is 0 inside the hole; but 0 times NaN or
// an infinity is NaN, so such a pixel is never painted out. A huge finite value is.
TEST_F(HostileRenderTest, NaNAndInfinitiesInTheImageAreNeverPaintedOut)
{
    struct Case {
        const char* name;
        float value;
        bool paintedOut;
    };
    const Case cases[] = {{"NaN", kNaN, false}, {"+inf", kInf, false}, {"-inf", -kInf, false}, {"3e38", 3e38f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sources.clear();
        zhost::ImageSource& src = image(kBox, Mask_RGBA, ramp);
        foreach (ch, src.channels())
            src.set(ch, 3, 4, c.value);
        matte(kMatteBox, kHole);
        knobs("Full frame", "1", false);
        ready(ztest::recordingInpaint());
        ImagePlane p;
        ASSERT_TRUE(renderChecked(p));
        EXPECT_EQ(p.at(3, 4, p.chanNo(Chan_Alpha)), 1.0f);
        for (Channel ch : {Chan_Red, Chan_Green, Chan_Blue}) {
            EXPECT_EQ(std::isfinite(p.at(3, 4, p.chanNo(ch))), c.paintedOut) << p.at(3, 4, p.chanNo(ch));
            EXPECT_TRUE(std::isnan(p.at(3, 4, p.chanNo(ch))) || c.paintedOut) << p.at(3, 4, p.chanNo(ch));
        }
        EXPECT_EQ(finiteInputsMadeNotFinite(p, src), "") << "an identity network spreads nothing";
    }
}

// ---------------------------------------------------------------------------------------
// Hostile boxes and knobs: each gives a defined plane or one stage error with the plane
// untouched, and never work that grows with the typed amount.

namespace {

struct KnobText {
    const char* name;
    const char* value;
};

struct GeometryCase {
    const char* name;
    Box image, matteBox, hole;
    std::vector<KnobText> knobs;
    const char* error;  // empty: a defined plane
};

const Box kSmall{0, 0, 24, 20};
const Box kSmallHole{8, 6, 14, 12};
const Box kFarOff{-2000000000, -2000000000, -1999999976, -1999999980};
const Box kFarOffHole{-1999999990, -1999999994, -1999999984, -1999999988};  // int arithmetic must not wrap

const char* const kNarrowing = "Error in the sub region narrowing";

const GeometryCase kGeometryCases[] = {
    // Boxes.
    // An empty region reaches the blur, which has nothing to pad.
    {"an empty image box", {4, 4, 4, 4}, kSmall, kSmallHole, {}, "Error blurring the matte"},
    {"an image box one pixel wide", {4, 0, 5, 20}, kSmall, kSmall, {}, ""},
    {"a one-pixel image box", {4, 4, 5, 5}, kSmall, kSmall, {}, ""},
    {"a one-pixel image box at scale 0.5", {4, 4, 5, 5}, kSmall, kSmall, {{"process_scale", "0.5"}},
     "Error in the downscaling process"},
    {"an empty matte box", kSmall, {9, 9, 9, 9}, {}, {}, ""},
    {"a one-pixel matte box", kSmall, {9, 9, 10, 10}, {9, 9, 10, 10}, {}, ""},
    {"a matte box disjoint from the image's", kSmall, {100, 100, 120, 110}, {100, 100, 120, 110}, {}, ""},
    {"boxes far into negative coordinates", kFarOff, kFarOff, kFarOffHole,
     {{"process_bbox_padding", "1e9 1e9"}}, ""},
    {"boxes with negative origins", {-900, -700, -876, -680}, {-905, -690, -880, -600}, {-890, -688, -884, -682},
     {{"process", "Matte input's bbox"}}, ""},
    {"boxes with negative origins, typed region", {-900, -700, -876, -680}, {-900, -700, -876, -680},
     {-890, -688, -884, -682}, {{"process", "Specify region"}, {"process_region", "-895 -1e9 -880 -690"}}, ""},
    // Typed regions.
    {"a region of +-1e9", kSmall, kSmall, kSmallHole, {{"process", "Specify region"}, {"process_region", "-1e9 -1e9 1e9 1e9"}}, ""},
    {"a region of +-3e38", kSmall, kSmall, kSmallHole,
     {{"process", "Specify region"}, {"process_region", "-3e38 -3e38 3e38 3e38"}}, ""},
    {"a region wholly beyond the frame", kSmall, kSmall, kSmallHole,
     {{"process", "Specify region"}, {"process_region", "1e9 -3e38 3e38 -1e9"}}, "Error blurring the matte"},
    {"a region with a NaN edge", kSmall, kSmall, kSmallHole,
     {{"process", "Specify region"}, {"process_region", "0 nan 20 20"}}, kNarrowing},
    {"a region with an infinite edge", kSmall, kSmall, kSmallHole,
     {{"process", "Specify region"}, {"process_region", "0 0 inf 20"}}, kNarrowing},
    {"a NaN edge is not read in full frame", kSmall, kSmall, kSmallHole,
     {{"process", "Full frame"}, {"process_region", "nan nan inf -inf"}}, ""},
    // Padding.
    {"a padding of 1e9", kSmall, kSmall, kSmallHole, {{"process_bbox_padding", "1e9 1e9"}}, ""},
    {"a padding of -1e9", kSmall, kSmall, kSmallHole, {{"process_bbox_padding", "-1e9 -1e9"}},
     "Error blurring the matte"},
    {"a negative padding", kSmall, kSmall, kSmallHole, {{"process_bbox_padding", "-2 -2"}}, ""},
    {"a NaN padding", kSmall, kSmall, kSmallHole, {{"process_bbox_padding", "nan nan"}}, ""},
    {"an infinite padding", kSmall, kSmall, kSmallHole, {{"process_bbox_padding", "inf 0"}}, kNarrowing},
    {"an infinite padding, matte bbox", kSmall, kSmall, kSmallHole,
     {{"process", "Matte input's bbox"}, {"process_bbox_padding", "0 -inf"}}, kNarrowing},
    // Scales.
    {"a NaN process scale", kSmall, kSmall, kSmallHole, {{"process_scale", "nan"}}, kNarrowing},
    {"a NaN process scale in full frame", kSmall, kSmall, kSmallHole,
     {{"process", "Full frame"}, {"process_scale", "nan"}}, kNarrowing},
    {"an infinite process scale", kSmall, kSmall, kSmallHole, {{"process_scale", "inf"}}, ""},
    {"a NaN colour scale", kSmall, kSmall, kSmallHole, {{"color_matching", "true"}, {"color_process_scale", "nan"}},
     "Error processing the color matching algorithm"},
    {"a NaN colour scale, colour matching off", kSmall, kSmall, kSmallHole, {{"color_process_scale", "nan"}}, ""},
    {"an infinite colour scale", kSmall, kSmall, kSmallHole,
     {{"color_matching", "true"}, {"color_process_scale", "-inf"}}, ""},
    // Matte amounts.
    {"a dilation of 1e9", kSmall, kSmall, kSmallHole, {{"matte_dilation", "1e9 1e9"}}, ""},
    {"an infinite dilation", kSmall, kSmall, kSmallHole, {{"matte_dilation", "inf 0"}}, ""},
    {"negative and NaN dilations", kSmall, kSmall, kSmallHole, {{"matte_dilation", "-5 nan"}}, ""},
    {"a blur of 1e9", kSmall, kSmall, kSmallHole, {{"matte_blur", "1e9 0"}}, "Error blurring the matte"},
    {"a blur whose kernel fits an int but not the image", kSmall, kSmall, kSmallHole, {{"matte_blur", "0 4e8"}},
     "Error blurring the matte"},
    {"a blur of 1e4 on a small image", kSmall, kSmall, kSmallHole, {{"matte_blur", "1e4 1e4"}},
     "Error blurring the matte"},
    {"a blur of 1e3 on a small image", kSmall, kSmall, kSmallHole, {{"matte_blur", "1e3 1e3"}}, ""},
    {"negative and NaN blurs", kSmall, kSmall, kSmallHole, {{"matte_blur", "-3 nan"}}, ""},
    {"a colour dilation of 1e9", kSmall, kSmall, kSmallHole, {{"color_matching", "true"}, {"color_dilation", "1e9 1e9"}},
     ""},
    {"negative and NaN colour dilations", kSmall, kSmall, kSmallHole,
     {{"color_matching", "true"}, {"color_dilation", "nan -4"}}, ""},
    {"colour matching over an empty region", kSmall, kSmall, kSmallHole,
     {{"color_matching", "true"}, {"process_bbox_padding", "-1e9 -1e9"}},
     "Error processing the color matching algorithm"},
    // The upscaling patches.
    {"a max size of 0", kSmall, kSmall, kSmallHole, {{"process_scale", "0.5"}, {"qvr_max_size", "0"}},
     "Error in the upscaling process"},
    {"a max size of 1", kSmall, kSmall, kSmallHole, {{"process_scale", "0.5"}, {"qvr_max_size", "1"}},
     "Error in the upscaling process"},
    {"a negative overlap and padding", kSmall, kSmall, kSmallHole,
     {{"process_scale", "0.5"}, {"qvr_max_size", "6"}, {"qvr_overlap", "-30"}, {"qvr_padding", "-9"}}, ""},
};

}  // namespace

TEST_F(HostileRenderTest, HostileBoxesAndKnobsGiveADefinedPlaneOrOneStageError)
{
    for (const GeometryCase& c : kGeometryCases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<zhost::HostNode>(ztest::plugin().find("Zembrix"), "Zembrix1");
        host->buildPanel();
        sources.clear();
        zhost::ImageSource& src = image(c.image, Mask_RGBA, ramp);
        matte(c.matteBox, c.hole);
        host->setKnob("output_matte", "rgba.alpha");
        host->setKnob("output_matte_binary", "false");
        host->setKnob("color_matching", "false");  // the cases that want it say so
        for (const KnobText& k : c.knobs) host->setKnob(k.name, k.value);
        ready(mixingInpaint());
        ImagePlane p;
        const bool written = renderChecked(p);
        if (*c.error) {
            EXPECT_EQ(host->node().errors, std::vector<std::string>{c.error}) << printed;
            continue;
        }
        if (!written) {
            ADD_FAILURE() << "no plane: " << printed;
            continue;
        }
        EXPECT_EQ(changedOutsideTheMatte(p, src), "");
        EXPECT_EQ(notFinite(p, Mask_RGBA), "");
    }
}

// The output-matte layer measures its region inside the blur stage, so an edge that names
// no region fails there; a NaN padding still counts as 0.
TEST_F(HostileRenderTest, InTheOutputMatteLayerANonFiniteRegionFailsTheBlurStage)
{
    const Channel mask = getChannel("keyout.mask");
    ChannelSet channels(Mask_RGBA);
    channels += mask;
    struct Case {
        const char* name;
        const char* process;
        const char* region;
        const char* padding;
        const char* error;
    };
    const Case cases[] = {
        {"a NaN edge", "Specify region", "nan 0 10 10", "0 0", "Error blurring the matte"},
        {"an infinite edge", "Specify region", "0 0 10 -inf", "0 0", "Error blurring the matte"},
        {"an infinite padding", "Automatic", "0 0 10 10", "inf 0", "Error blurring the matte"},
        {"an infinite padding, matte bbox", "Matte input's bbox", "0 0 10 10", "0 -inf", "Error blurring the matte"},
        {"a NaN padding", "Automatic", "0 0 10 10", "nan nan", ""},
        {"a region far outside", "Specify region", "-3e38 1e9 3e38 3e38", "0 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sources.clear();
        image(kBox, channels, ramp);
        matte(kMatteBox, kHole);
        knobs(c.process, "1", false);
        host->setKnob("output_matte", "keyout.mask");
        host->setKnob("process_region", c.region);
        host->setKnob("process_bbox_padding", c.padding);
        ready(ztest::recordingInpaint());
        testing::internal::CaptureStdout();
        ImagePlane p = render(mask);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(networkCalls(), 0);
        if (*c.error) {
            EXPECT_EQ(host->node().errors, std::vector<std::string>{c.error}) << out;
            EXPECT_TRUE(untouched(p));
            continue;
        }
        ASSERT_FALSE(host->node().hasError()) << out;
        EXPECT_EQ(notFinite(p, mask), "");
        if (std::string(c.region).rfind("-3e38", 0) == 0) {
            // Wholly above the frame: nothing of the matte is kept.
            for (int y = kBox.y(); y < kBox.t(); ++y)
                for (int x = kBox.x(); x < kBox.r(); ++x) ASSERT_EQ(p.at(x, y, 0), 0.0f) << x << ", " << y;
        }
    }
}

// Without CUDA the device override is never read: whatever it holds, a render gives the
// same pixels as one without it.
TEST_F(HostileRenderTest, TheDeviceOverrideHoldingAnyTextLeavesTheRenderAsItIs)
{
    if (torch::cuda::is_available()) GTEST_SKIP() << "a CUDA device is present";
    image(kBox, Mask_RGBA, ramp);
    matte(kMatteBox, kHole);
    knobs("Automatic", "1", true);
    ready(mixingInpaint());
    unsetenv("CORVANTH_NUKE_GPU_INDEX");
    ImagePlane reference;
    ASSERT_TRUE(renderChecked(reference));
    const Box& b = reference.bounds();
    const size_t values = static_cast<size_t>(b.w()) * b.h() * 4;
    for (const char* text : {"", "abc", "-1", "-2147483649", "99999999999999999999", " 1e9", "0x10", "\t3 "}) {
        SCOPED_TRACE(std::string("'") + text + "'");
        setenv("CORVANTH_NUKE_GPU_INDEX", text, 1);
        ImagePlane p;
        const bool written = renderChecked(p);
        unsetenv("CORVANTH_NUKE_GPU_INDEX");
        ASSERT_TRUE(written) << printed;
        EXPECT_EQ(std::memcmp(p.readable(), reference.readable(), values * sizeof(float)), 0);
    }
}
