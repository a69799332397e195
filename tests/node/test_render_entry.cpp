// The render entry through the host: dispatch, the command-line log line, the autograd
// switch, aborts and failing stages, and what the network is fed.
#include <c10/core/GradMode.h>

#include "render/LogC3.h"
#include "support/RenderTest.h"

using namespace DD::Image;
using ztest::RenderTest;

namespace {

// Whether every channel of the plane equals input 0's.
bool copiedFrom(const ImagePlane& p, zhost::ImageSource& src)
{
    // The slot index advances together with the channel loop, so the comparison relies on the
    // plane storing its channels in the order in which foreach visits them.
    int slot = 0;
    foreach (z, p.channels()) {
        for (int y = p.bounds().y(); y < p.bounds().t(); ++y)
            for (int x = p.bounds().x(); x < p.bounds().r(); ++x) {
                // A channel that input 0 does not carry is expected to read 0. The comparison is
                // exact because a copy does no arithmetic on the values.
                float expected = src.info().channels().contains(z) ? src.get(z, x, y) : 0.0f;
                if (p.at(x, y, slot) != expected) return false;
            }
        ++slot;
    }
    return true;
}

const char* kLogLine = "Zembrix1: Running inference for layer 'rgba' on CPU\n";

}  // namespace

TEST_F(RenderTest, WithoutAUsableMatteEveryPlaneIsInput0s)
{
    ChannelSet channels(Mask_RGBA);
    channels += Chan_Z;
    zhost::ImageSource& src = image({0, 0, 12, 9}, channels);
    connectPlaceholder(1);
    prepare();
    // Autograd is switched on beforehand so that the check after the loop can tell whether this
    // early way out left it on.
    c10::GradMode::set_enabled(true);
    for (const ChannelSet& layer : {ChannelSet(Mask_RGBA), ChannelSet(Chan_Z)}) {
        ImagePlane p;
        EXPECT_EQ(renderCapturing(layer, &p), "");  // no log line, even from the command line
        EXPECT_TRUE(copiedFrom(p, src));
    }
    EXPECT_TRUE(c10::GradMode::is_enabled());
    EXPECT_EQ(networkCalls(), 0);
    EXPECT_FALSE(host->node().hasError());
}

// With debug on, the branch reports itself on standard output. The plane gets its box and its
// three slots by hand, so there is memory in which a stray write would show.
TEST_F(RenderTest, WithoutInput0ThePlaneIsLeftAlone)
{
    matte({0, 0, 8, 8}, {2, 2, 4, 4});
    prepare();
    host->setKnob("debug", "true");
    ImagePlane p(Box(0, 0, 8, 8), false, Mask_RGB, 3);
    testing::internal::CaptureStdout();
    host->render(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " \nNo img input connected\n");
    EXPECT_TRUE(untouched(p));
}

TEST_F(RenderTest, PlanesOutsideTheChosenChannelsAreCopiedAfterTheLogLine)
{
    ChannelSet channels(Mask_RGBA);
    channels += Chan_Z;
    zhost::ImageSource& src = image({0, 0, 16, 16}, channels);
    matte({0, 0, 16, 16}, {4, 4, 8, 8});
    host->setKnob("color_matching", "false");  // one network call per main pass
    prepare();
    ImagePlane p;
    EXPECT_EQ(renderCapturing(Chan_Z, &p), "Zembrix1: Running inference for layer 'depth' on CPU\n");
    EXPECT_TRUE(copiedFrom(p, src));
    EXPECT_EQ(networkCalls(), 0);

    // The main pass prints it too, once per plane.
    EXPECT_EQ(renderCapturing(Mask_RGBA).find(kLogLine), 0u);
    // The count runs on from the depth render, which left it at 0, so 1 means that only the rgba
    // plane reached the network.
    EXPECT_EQ(networkCalls(), 1);

    // No line while the GUI is up.
    zhost::setGUIActive(true);
    // The GUI flag is set through a free function and not through this test's host, so it is put
    // back before the test ends.
    EXPECT_EQ(renderCapturing(Chan_Z), "");
    zhost::setGUIActive(false);
}

// The matte's own layer is answered with the processed matte instead of an inference: 1 inside the
// drawn box, 0 far away from it, and no network call.
TEST_F(RenderTest, TheOutputMattesOwnLayerIsABranchOfItsOwn)
{
    Channel mask = getChannel("holdout.mask");
    ChannelSet channels(Mask_RGBA);
    channels += mask;
    // Wide enough that the default dilation and blur leave the far corner out of the matte.
    image({0, 0, 96, 96}, channels);
    matte({0, 0, 96, 96}, {4, 4, 8, 8});
    host->setKnob("output_matte", "holdout.mask");
    host->setKnob("input_channels", "all");  // even when its channels are processed
    prepare();
    ImagePlane p;
    renderCapturing(mask, &p);
    EXPECT_EQ(networkCalls(), 0);
    EXPECT_FALSE(host->node().hasError()) << host->node().lastError();
    ASSERT_FALSE(untouched(p));
    ASSERT_TRUE(p.channels().contains(mask));
    // The slot is looked up because the plane may carry more channels than the mask.
    const int slot = p.chanNo(mask);
    for (int y = 4; y < 8; ++y)
        for (int x = 4; x < 8; ++x) EXPECT_EQ(p.at(x, y, slot), 1.0f) << x << ", " << y;
    // The checked corner starts at 88, which is 80 pixels beyond the matte's exclusive edge at 8.
    for (int y = 88; y < 96; ++y)
        for (int x = 88; x < 96; ++x) EXPECT_EQ(p.at(x, y, slot), 0.0f) << x << ", " << y;
}

TEST_F(RenderTest, AutogradIsOffDuringTheRenderAndRestoredOnEveryWayOut)
{
    image({0, 0, 16, 16});
    matte({0, 0, 16, 16}, {4, 4, 8, 8});
    // The network writes the autograd state it runs under into its own attribute. Copies of a
    // torch::jit::Module share one object, so what forward stores during the render can be read
    // here afterwards.
    torch::jit::Module seesGrad("SeesGrad");
    seesGrad.register_attribute("grad", c10::BoolType::get(), true, false);
    seesGrad.define(
        "def forward(self, image, mask):\n"
        "    self.grad = torch.is_grad_enabled()\n"
        "    return image\n");
    // Both starting states are needed: a render that simply switched autograd on at its end would
    // pass with true and fail with false.
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "autograd on before" : "autograd off before");
        {
            SCOPED_TRACE("the render ends normally");
            prepare(seesGrad);
            // Without this the false stored by the first round would still be there in the second,
            // and the check below would pass even if forward had not run.
            seesGrad.setattr("grad", true);
            host->node().errors.clear();
            c10::GradMode::set_enabled(before);
            ImagePlane p;
            renderCapturing(Mask_RGBA, &p);
            EXPECT_FALSE(host->node().hasError()) << host->node().lastError();
            EXPECT_FALSE(untouched(p));
            EXPECT_FALSE(seesGrad.attr("grad").toBool());
            EXPECT_EQ(c10::GradMode::is_enabled(), before);
        }
        {
            SCOPED_TRACE("a stage fails");
            prepare(ztest::failingNetwork("boom"));
            host->node().errors.clear();
            c10::GradMode::set_enabled(before);
            ImagePlane p;
            renderCapturing(Mask_RGBA, &p);
            // The whole list is compared, so a second error reported for the same failure would
            // also be noticed.
            EXPECT_EQ(host->node().errors, std::vector<std::string>{"Error in the neural network processing"});
            EXPECT_TRUE(untouched(p));
            EXPECT_EQ(c10::GradMode::is_enabled(), before);
        }
        {
            SCOPED_TRACE("the render is aborted");
            prepare(seesGrad);
            host->node().errors.clear();
            // The poll count has to start at 0 for abortAtPoll to mean the second poll of this
            // render.
            host->node().abortPolls = 0;
            host->node().abortAtPoll = 2;
            c10::GradMode::set_enabled(before);
            ImagePlane p;
            renderCapturing(Mask_RGBA, &p);
            EXPECT_EQ(host->node().abortPolls, 2);
            EXPECT_FALSE(host->node().hasError()) << host->node().lastError();
            EXPECT_TRUE(untouched(p));
            EXPECT_EQ(c10::GradMode::is_enabled(), before);
            // Back to 0, so that the renders of the next round run without an abort.
            host->node().abortAtPoll = 0;
        }
    }
    // The last round ends with autograd off, and the mode belongs to the thread, so it is switched
    // on again for whatever runs next.
    c10::GradMode::set_enabled(true);
}

// A failure is reported in two places with different detail: standard output gets the plain
// message and the exception's text, the node gets one message, which names the GPU memory when the
// text says so.
TEST_F(RenderTest, AFailingStagePrintsItsMessageAndTheExceptionAndLeavesThePlane)
{
    image({0, 0, 16, 16});
    matte({0, 0, 16, 16}, {4, 4, 8, 8});
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"CUDA out of memory. Tried to allocate 2.00 GiB", "Error in the neural network processing (out of GPU memory)"},
        {"a plain failure", "Error in the neural network processing"},
    };
    for (const Case& c : cases) {
        prepare(ztest::failingNetwork(c.text));
        ImagePlane p;
        const std::string printed = renderCapturing(Mask_RGBA, &p);
        // The line break directly after "processing" matters: it shows that the remark about GPU
        // memory goes to the node's error and not into the printed line.
        EXPECT_NE(printed.find("Error in the neural network processing\n"), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.text), std::string::npos);
        EXPECT_EQ(host->node().lastError(), c.error);
        EXPECT_TRUE(untouched(p));
    }
    // An empty slot (a load that failed) fails the same stage.
    prepare(torch::jit::Module());
    renderCapturing(Mask_RGBA);
    EXPECT_EQ(host->node().lastError(), "Error in the neural network processing");
}

TEST_F(RenderTest, AnAbortAtAnyPollEndsTheRenderQuietly)
{
    image({0, 0, 16, 16});
    matte({0, 0, 16, 16}, {4, 4, 8, 8});
    prepare();
    // Entry, after the input plane's fetch, at the start of the frame stage, after the matte.
    const std::vector<std::vector<double>> progressBefore = {{}, {}, {}, {1.0 / 11}};
    for (int poll = 1; poll <= 4; ++poll) {
        SCOPED_TRACE(poll);
        host->node().progress.clear();
        host->node().abortPolls = 0;
        host->node().abortAtPoll = poll;
        ImagePlane p;
        renderCapturing(Mask_RGBA, &p);
        EXPECT_TRUE(untouched(p));
        // The first progress report, 1/11, comes between the third and the fourth poll, so only
        // the last round finds an entry in the list.
        EXPECT_EQ(host->node().progress, progressBefore[static_cast<size_t>(poll - 1)]);
        EXPECT_FALSE(host->node().hasError());
        // A count equal to the aborting poll shows that the render asked no further once it was
        // told to stop.
        EXPECT_EQ(host->node().abortPolls, poll);
    }
    EXPECT_EQ(networkCalls(), 0);
}

// Missing slots are filled by starting again at the first chosen channel: green alone gives green
// three times, red and blue give red, blue, red. With four candidates the first three are used.
TEST_F(RenderTest, OneOrTwoChosenChannelsAreRepeatedToThree)
{
    image({0, 0, 8, 8});
    matte({0, 0, 8, 8}, {2, 2, 4, 4});
    struct Case {
        const char* channels;
        std::vector<Channel> slots;
    };
    const Case cases[] = {
        {"rgba.green", {Chan_Green, Chan_Green, Chan_Green}},
        {"rgba.red rgba.blue", {Chan_Red, Chan_Blue, Chan_Red}},
        {"rgba", {Chan_Red, Chan_Green, Chan_Blue}},  // alpha is the fourth candidate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        host->setKnob("input_channels", c.channels);
        prepare();
        render(Mask_RGBA);
        const at::Tensor seen = networkImage();
        ASSERT_EQ(seen.sizes(), (std::vector<int64_t>{1, 3, 8, 8}));
        for (int k = 0; k < 3; ++k) {
            // The test image follows a formula of channel number, x and y, so the expected plane
            // can be computed. Green is channel 2: at row 0 and column 3, y is 7 and the value is
            // 0.2 + 0.009 + 0.014 = 0.223 before the encoding.
            const at::Tensor expected = at::empty({8, 8});
            for (int row = 0; row < 8; ++row)
                for (int x = 0; x < 8; ++x)  // top-down rows of bottom-up y
                    expected[row][x] = 0.1f * c.slots[static_cast<size_t>(k)] + 0.003f * x + 0.002f * (7 - row);
            EXPECT_TRUE(at::allclose(seen[0][k], zembrix::encodeLogC3(expected), 1e-5, 1e-6)) << k;
        }
    }
}

TEST_F(RenderTest, TheNetworkSeesTheAutomaticRegionAtProcessScalePaddedTo8)
{
    // One matte pixel at column 50, bottom-up row 20 of a 200x100 box.
    image({0, 0, 200, 100}, Mask_RGB);
    matte({0, 0, 200, 100}, {50, 20, 51, 21});
    host->setKnob("process_bbox_padding", "0 0");
    host->setKnob("color_matching", "false");
    prepare();
    render(Mask_RGB);
    const at::Tensor seen = networkImage();
    // Both sides grow from 10 to 16, the next multiple of 8. The crop keeps the top-left corner,
    // so the added pixels lie at the right and at the bottom.
    ASSERT_EQ(seen.sizes(), (std::vector<int64_t>{1, 3, 16, 16}));  // 10x10, padded
    // The crop takes top-down rows 70 to 79 and columns 50 to 59.
    EXPECT_NEAR(seen[0][0][0][0].item<float>(), zembrix::encodeLogC3(at::tensor({0.1f + 0.003f * 50 + 0.002f * 29}))[0].item<float>(), 1e-6);
    EXPECT_EQ(seen[0][0][15][15].item<float>(), 0.0f);  // padding is 0 in the encoded domain
    const at::Tensor mask = networkMask();
    EXPECT_EQ(mask.sum().item<float>(), 1.0f);
    // Bottom-up row 20 of 100 is top-down row 79, and 79 - 70 = 9 within the crop. Column 50 is
    // the crop's first column.
    EXPECT_EQ(mask[0][0][9][0].item<float>(), 1.0f);  // the hole sits at the region's bottom left
}

// Scaling comes first, then each side is padded to a multiple of 8. 1080 at 0.5 is 540 and becomes
// 544. 101x57 at 0.5 is 50.5x28.5, which pads to 56x32 whichever way the halves are rounded.
TEST_F(RenderTest, ProcessSizesAndPadding)
{
    struct Case {
        Box box;
        const char* scale;
        std::vector<int64_t> seen;
    };
    const Case cases[] = {
        {{0, 0, 1000, 563}, "1", {1, 3, 568, 1000}},
        {{0, 0, 1920, 1080}, "0.5", {1, 3, 544, 960}},
        {{0, 0, 101, 57}, "0.5", {1, 3, 32, 56}},
        {{0, 0, 64, 32}, "1", {1, 3, 32, 64}},
    };
    for (const Case& c : cases) {
        image(c.box, Mask_RGB);
        matte(c.box, {c.box.w() / 2, c.box.h() / 2, c.box.w() / 2 + 3, c.box.h() / 2 + 3});
        host->setKnob("process", "Full frame");
        host->setKnob("process_scale", c.scale);
        // With the upscaler off, the way back to region size is a plain resize, so the scaled
        // cases need no second network.
        host->setKnob("qvr_upscale", "false");
        prepare();
        render(Mask_RGB);
        EXPECT_EQ(networkImage().sizes(), c.seen);
        EXPECT_EQ(networkMask().sizes()[2], c.seen[2]);
        EXPECT_FALSE(host->node().hasError()) << host->node().lastError();
    }
}

// 3 columns at 0.25 make 0.75 of a pixel, less than one column, while the 40 rows would still give
// 10. The three progress entries show how far the render came before it failed.
TEST_F(RenderTest, AnImageTooNarrowForItsScaleFailsInTheDownscaling)
{
    image({0, 0, 3, 40}, Mask_RGB);
    matte({0, 0, 3, 40}, {0, 0, 3, 40});
    host->setKnob("process", "Full frame");
    host->setKnob("process_scale", "0.25");
    prepare();
    ImagePlane p;
    renderCapturing(Mask_RGB, &p);
    EXPECT_EQ(host->node().lastError(), "Error in the downscaling process");
    EXPECT_TRUE(untouched(p));
    EXPECT_EQ(host->node().progress, (std::vector<double>{1.0 / 11, 2.0 / 11, 3.0 / 11}));
}
