// The node class as the host sees it: registration, creation, defaults and small answers.
#include <algorithm>
#include <iterator>
#include <regex>

#include "render/Settings.h"
#include "support/PluginTest.h"

using namespace DD::Image;
using ztest::NodeTest;
using ztest::plugin;

TEST(Registration, ThePluginRegistersExactlyTheZembrixClass)
{
    // One class in all, together with the successful lookup on the next line, leaves no room for a
    // second or renamed class. The assertion is fatal because the checks below need that class.
    ASSERT_EQ(plugin().classes().size(), 1u);
    const Op::Description& d = plugin().find("Zembrix");
    EXPECT_STREQ(d.name(), "Zembrix");
    ASSERT_NE(d.constructor(), nullptr);
    // The compile date as __DATE__ writes it, then the host version.
    EXPECT_TRUE(std::regex_match(d.buildStamp(), std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} for 15\\.2")))
        << d.buildStamp();
    // Addresses are compared, not names: the host's own lookup must lead to the very Description
    // object that the plugin handle returned.
    EXPECT_EQ(zhost::findDescription("Zembrix"), &d);
    // The lookup hands back a reference, so an unregistered name cannot come back as null and has
    // to throw.
    EXPECT_THROW(plugin().find("Inpaint"), zhost::HostError);
}

TEST(Registration, NodesLiveInHostMemory)
{
    // The counters may already stand above zero from nodes made by other tests, so the checks
    // compare differences from this copy and not absolute values.
    zhost::OpAllocationCounts before = zhost::opAllocationCounts();
    {
        // The inner scope ends the node's life at a known point. While it is open, one allocation
        // and no release must show; the matching release is checked after the closing brace.
        zhost::HostNode n(plugin().find("Zembrix"), "Zembrix9");
        EXPECT_EQ(zhost::opAllocationCounts().news, before.news + 1);
        EXPECT_EQ(zhost::opAllocationCounts().deletes, before.deletes);
    }
    EXPECT_EQ(zhost::opAllocationCounts().deletes, before.deletes + 1);
}

// The members are read straight from the node before this test sets a knob or renders. A default
// changed on purpose has to change here and, where the render reads it, in RenderSettings too,
// since the next test compares the two.
TEST_F(NodeTest, AFreshNodeHoldsEveryDefault)
{
    Zembrix& z = node();
    EXPECT_FALSE(z.debug);
    EXPECT_EQ(z.qvr_debug_patch, -1);
    EXPECT_TRUE(z.useGpu);
    EXPECT_FALSE(z.movedToDevice);
    EXPECT_EQ(z.cuda_deviceid, 0);
    EXPECT_TRUE(z.allowGpuEnvOverride);
    EXPECT_EQ(z.variant, 0);
    EXPECT_EQ(z.input_channels, ChannelSet(Mask_RGB));
    EXPECT_EQ(z.process, 3);
    for (float v : z.process_region) EXPECT_EQ(v, -999999.0f);
    for (float v : z.matteBBox) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(z.process_bbox_padding[0], 100.0f);
    EXPECT_EQ(z.process_bbox_padding[1], 100.0f);
    EXPECT_EQ(z.process_scale, 1.0f);
    EXPECT_TRUE(z.qvr_upscale);
    EXPECT_EQ(z.qvr_max_size, 400);
    EXPECT_EQ(z.qvr_overlap, 25);
    EXPECT_EQ(z.qvr_padding, 4);
    EXPECT_TRUE(z.keymix);
    EXPECT_EQ(z.matte_dilation[0], 40.0f);
    EXPECT_EQ(z.matte_dilation[1], 40.0f);
    EXPECT_EQ(z.matte_blur[0], 20.0f);
    EXPECT_EQ(z.matte_blur[1], 20.0f);
    EXPECT_FALSE(z.keymix_visualize);
    // No channel is chosen at first: Chan_Black stands for that state and prints as "none".
    EXPECT_EQ(z.output_matte, Chan_Black);
    EXPECT_EQ(ztest::textOf(z.output_matte), "none");
    EXPECT_TRUE(z.output_matte_binary);
    EXPECT_TRUE(z.color_matching);
    EXPECT_EQ(z.color_process_scale, 0.5f);
    EXPECT_EQ(z.color_dilation[0], 0.0f);
    EXPECT_EQ(z.color_dilation[1], 0.0f);
    EXPECT_TRUE(z.color_protect_outliers);
    EXPECT_EQ(z.color_protect_outliers_threshold, 2.0f);
    EXPECT_TRUE(z.color_protect_lows);
    EXPECT_EQ(z.color_protect_lows_threshold, 0.001f);
    EXPECT_FALSE(z.color_visualize);
    EXPECT_FALSE(z.matteConnected);
    EXPECT_FALSE(z.gaussianKernels.gaussKernelX.defined());
    EXPECT_FALSE(z.gaussianKernels.gaussKernelY.defined());
    // A size of -1 goes with the undefined tensors above: no kernel has been built yet. The first
    // blur replaces both.
    EXPECT_EQ(z.gaussianKernels.gaussKernelXSize, -1);
    EXPECT_EQ(z.gaussianKernels.gaussKernelYSize, -1);
    EXPECT_TRUE(z.gpuName.empty());
    EXPECT_FALSE(z.inpaintModelLoaded);
    EXPECT_FALSE(z.upscale2xLoaded);
    EXPECT_FALSE(z.upscale4xLoaded);
    EXPECT_EQ(z.upscaleFactor, 2);
    // No network is loaded at construction: both slots are empty modules, which refuse any use.
    EXPECT_ANY_THROW(z.model_inpaint.named_parameters(true).size());
    EXPECT_ANY_THROW(z.model_upscale.named_parameters(true).size());
}

// The stage tests start from a default settings struct; it must be what a fresh node's
// render reads.
TEST_F(NodeTest, ADefaultRenderSettingsHoldsAFreshNodesValues)
{
    // Each field is compared by its own line, so a field added to RenderSettings is not covered
    // until it gets a line here.
    const Zembrix& z = node();
    const zembrix::RenderSettings s;
    // The length comes from the first array alone. The second must be at least as long, and extra
    // elements in it would go unnoticed.
    const auto same = [](const auto& a, const auto& b) { return std::equal(std::begin(a), std::end(a), std::begin(b)); };
    EXPECT_EQ(s.debug, z.debug);
    EXPECT_EQ(s.qvr_debug_patch, z.qvr_debug_patch);
    EXPECT_EQ(s.input_channels, z.input_channels);
    // The settings hold an enum where the node holds an int, so the enum's numbering has to follow
    // the node's values; the default is 3 on both sides.
    EXPECT_EQ(static_cast<int>(s.process), z.process);
    EXPECT_TRUE(same(s.process_region, z.process_region));
    EXPECT_TRUE(same(s.process_bbox_padding, z.process_bbox_padding));
    EXPECT_EQ(s.process_scale, z.process_scale);
    EXPECT_EQ(s.qvr_upscale, z.qvr_upscale);
    EXPECT_EQ(s.qvr_max_size, z.qvr_max_size);
    EXPECT_EQ(s.qvr_overlap, z.qvr_overlap);
    EXPECT_EQ(s.qvr_padding, z.qvr_padding);
    EXPECT_EQ(s.keymix, z.keymix);
    EXPECT_TRUE(same(s.matte_dilation, z.matte_dilation));
    EXPECT_TRUE(same(s.matte_blur, z.matte_blur));
    EXPECT_EQ(s.keymix_visualize, z.keymix_visualize);
    EXPECT_EQ(s.output_matte, z.output_matte);
    EXPECT_EQ(s.output_matte_binary, z.output_matte_binary);
    EXPECT_EQ(s.color_matching, z.color_matching);
    EXPECT_EQ(s.color_process_scale, z.color_process_scale);
    EXPECT_TRUE(same(s.color_dilation, z.color_dilation));
    EXPECT_EQ(s.color_protect_outliers, z.color_protect_outliers);
    EXPECT_EQ(s.color_protect_outliers_threshold, z.color_protect_outliers_threshold);
    EXPECT_EQ(s.color_protect_lows, z.color_protect_lows);
    EXPECT_EQ(s.color_protect_lows_threshold, z.color_protect_lows_threshold);
    EXPECT_EQ(s.color_visualize, z.color_visualize);
    EXPECT_EQ(s.matteConnected, z.matteConnected);
    EXPECT_TRUE(same(s.matteBBox, z.matteBBox));
    EXPECT_EQ(s.useGpu, z.useGpu);
    EXPECT_EQ(s.gpuName, z.gpuName);
}

TEST_F(NodeTest, AnswersTheHostsQuestionsOnInputsAndPlanes)
{
    Zembrix& z = node();
    EXPECT_EQ(z.minimum_inputs(), 2);
    EXPECT_EQ(z.maximum_inputs(), 2);
    // The labels must not be written into the caller's buffer; its text is checked again after the
    // three calls.
    char buffer[8] = "unused";
    EXPECT_STREQ(z.input_label(0, buffer), "img");
    EXPECT_STREQ(z.input_label(1, buffer), "matte");
    // An index past the last input still gets an answer, the matte's label, and not null.
    EXPECT_STREQ(z.input_label(7, buffer), "matte");
    EXPECT_STREQ(buffer, "unused");
    EXPECT_STREQ(z.node_help(), "Zembrix node");
    EXPECT_STREQ(z.Class(), "Zembrix");
    EXPECT_FALSE(z.useStripes());
    EXPECT_TRUE(z.renderFullPlanes());
    EXPECT_FALSE(z.stripesCanBeRenderedInParallel());
    EXPECT_EQ(z.packedPreference(), 2);
    // The same question is asked through the base type, as the host does. A function that only hid
    // the base one would pass the direct call above and fail here.
    const PlanarI& asPlanar = z;
    EXPECT_EQ(asPlanar.packedPreference(), PlanarI::ePackedPreferenceUnpacked);
    // Index 2 lies past the two inputs and must still answer 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(z.split_input(i), 1);
}

TEST(Destructor, SaysSoWithDebugOnOnly)
{
    for (bool debugOn : {true, false}) {
        // The node lives on the heap so that reset() below picks the moment of destruction, inside
        // the capture.
        auto n = std::make_unique<zhost::HostNode>(plugin().find("Zembrix"), "Zembrix1");
        n->buildPanel();
        n->setKnob("debug", debugOn ? "true" : "false");
        // Capture starts after construction and knob setting, so only what the destruction prints
        // is compared. The comparison is with the whole text, so any further line would fail it as
        // well.
        testing::internal::CaptureStdout();
        n.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), debugOn ? "Running destructor\n" : "") << debugOn;
    }
}
