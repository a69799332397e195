// The tiled upscaling as one stage of a whole render through the host: its progress, its
// abort poll and its failure, seen from the plane.
#include <vector>

#include "support/RenderTest.h"

using namespace DD::Image;

namespace {

std::vector<double> elevenths(int upTo)
{
    std::vector<double> v;
    for (int k = 1; k <= upTo; ++k) v.push_back(k == 11 ? 1.0 : k / 11.0);
    return v;
}

// A 64 x 48 frame at process scale 0.5: the network sees 32 x 24, which a max size of 16
// cuts into 4 x 3 patches.
class UpscalingRenderTest : public ztest::RenderTest {
protected:
    static constexpr int kPatches = 12;
    static constexpr int kPollsBeforeTheStage = 4;  // entry, input fetch, frame stage, matte

    UpscalingRenderTest()
    {
        image({0, 0, 64, 48}, Mask_RGB);
        matte({0, 0, 64, 48}, {20, 10, 30, 20});
        host->setKnob("process", "Full frame");
        host->setKnob("process_scale", "0.5");
        host->setKnob("color_matching", "false");
        host->setKnob("qvr_max_size", "16");
        prepare(ztest::identityInpaint());
    }
};

TEST_F(UpscalingRenderTest, EveryPatchIsPolledAndTheRenderGoesOnToTheEnd)
{
    node().model_upscale = ztest::repeatUpscale(2);
    ImagePlane p;
    const std::string printed = renderCapturing(Mask_RGB, &p);
    EXPECT_FALSE(hostNode().hasError()) << hostNode().lastError() << "\n" << printed;
    EXPECT_FALSE(untouched(p));
    EXPECT_EQ(hostNode().progress, elevenths(11));
    EXPECT_EQ(hostNode().abortPolls, kPollsBeforeTheStage + kPatches);
}

TEST_F(UpscalingRenderTest, AnAbortAfterAPatchLeavesThePlaneWithoutAnError)
{
    node().model_upscale = ztest::repeatUpscale(2);
    hostNode().abortAtPoll = kPollsBeforeTheStage + 2;
    ImagePlane p;
    renderCapturing(Mask_RGB, &p);
    EXPECT_TRUE(untouched(p));
    EXPECT_FALSE(hostNode().hasError()) << hostNode().lastError();
    EXPECT_EQ(hostNode().progress, elevenths(5));
    EXPECT_EQ(hostNode().abortPolls, kPollsBeforeTheStage + 2);  // no later patch ran
}

TEST_F(UpscalingRenderTest, AnEmptyUpscalerSlotFailsTheStageAndLeavesThePlane)
{
    node().model_upscale = torch::jit::Module();
    ImagePlane p;
    const std::string printed = renderCapturing(Mask_RGB, &p);
    EXPECT_TRUE(untouched(p));
    EXPECT_EQ(hostNode().errors, (std::vector<std::string>{"Error in the upscaling process"}));
    EXPECT_NE(printed.find("Error in the upscaling process\n"), std::string::npos) << printed;
    EXPECT_EQ(hostNode().progress, elevenths(5));
}

}  // namespace
