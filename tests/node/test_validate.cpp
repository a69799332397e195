// Validation, the requests of both inputs and the contexts they are read at.
#include "support/PluginTest.h"

using namespace DD::Image;
using ztest::NodeTest;

namespace {

class ValidateTest : public NodeTest {
protected:
    // Reads the channel set that validation last declared, so a test calls host->validate() after
    // changing a knob or an input and before comparing this.
    ChannelSet outputChannels() { return host->iop().info().channels(); }
};

}  // namespace

// The steps run on one node and build on each other: matteConnected and matteBBox are compared
// only after a fresh validate(), which has to replace what the previous step left in them.
TEST_F(ValidateTest, TheMatteCountsAsConnectedOnlyWhenItIsARealImage)
{
    connect(0, {0, 0, 64, 32}, Mask_RGBA);

    // No operator at all for the matte.
    host->validate();
    EXPECT_FALSE(node().matteConnected);
    EXPECT_EQ(host->iop().info().box(), Box(0, 0, 64, 32));

    // The host's placeholder for an unconnected input.
    connectPlaceholder(1);
    host->validate();
    EXPECT_FALSE(node().matteConnected);
    // The box is recorded even while the matte counts as unconnected, so matteBBox alone does not
    // tell whether there is a matte.
    EXPECT_EQ(std::vector<float>(node().matteBBox, node().matteBBox + 4), (std::vector<float>{0, 0, 1, 1}));

    // A real matte of one pixel at the origin.
    connect(1, {0, 0, 1, 1}, Mask_Alpha);
    host->validate();
    // This box equals the placeholder's, 0 0 1 1, so the size of the box cannot be what decides
    // the connection.
    EXPECT_TRUE(node().matteConnected);

    connect(1, {-5, 3, 20, 40}, Mask_RGBA);
    host->validate();
    EXPECT_TRUE(node().matteConnected);
    // The four values are edges, not an origin with a size: the right edge stays 20 although the
    // box is 25 wide, and the negative left edge is kept.
    EXPECT_EQ(std::vector<float>(node().matteBBox, node().matteBBox + 4), (std::vector<float>{-5, 3, 20, 40}));

    // Disconnected again: unconnected from the next validation on.
    host->setInput(1, nullptr);
    host->validate();
    EXPECT_FALSE(node().matteConnected);
}

TEST_F(ValidateTest, TheOutputHasInput0sChannelsPlusTheOutputMatte)
{
    ChannelSet depthRgb(Mask_RGB);
    depthRgb += Chan_Z;
    connect(0, {0, 0, 16, 16}, depthRgb);
    connect(1, {0, 0, 16, 16}, Mask_Alpha);

    host->validate();
    // The matte input carries alpha, but connecting it adds nothing to the output; the channel has
    // to be chosen in output_matte.
    EXPECT_EQ(outputChannels(), depthRgb);
    EXPECT_EQ(host->iop().out_channels(), depthRgb);

    host->setKnob("output_matte", "rgba.alpha");
    host->validate();
    ChannelSet withAlpha(depthRgb);
    withAlpha += Chan_Alpha;
    EXPECT_EQ(outputChannels(), withAlpha);
    EXPECT_EQ(host->iop().out_channels(), withAlpha);

    host->setKnob("output_matte", "holdout.mask");
    host->validate();
    // Built from depthRgb again, not from withAlpha: a new choice replaces the earlier matte
    // channel.
    ChannelSet withMask(depthRgb);
    withMask += getChannel("holdout.mask");
    EXPECT_EQ(outputChannels(), withMask);

    // Without any matte operator validation stops before declaring the output matte.
    host->setInput(1, nullptr);
    host->validate();
    // The knob still names holdout.mask here, so its absence comes from the empty matte input
    // alone.
    EXPECT_EQ(outputChannels(), depthRgb);
}

TEST_F(ValidateTest, Input0IsAskedForItsChannelsAndTheMatteForAlphaOnly)
{
    zhost::ImageSource& image = connect(0, {0, 0, 100, 50}, Mask_RGBA);
    connectPlaceholder(1);
    host->validate();
    const Box box(10, 5, 60, 40);

    RequestOutput out;
    host->iop().getRequests(box, Mask_Red, 3, out);
    ASSERT_EQ(out.requests().size(), 1u);  // the placeholder matte is not asked for anything
    EXPECT_EQ(out.requests()[0].getIop(), &image);
    EXPECT_EQ(out.requests()[0].getBox(), box);
    // Red alone is widened to the whole of RGB, while alpha stays out although input 0 has it.
    EXPECT_EQ(out.requests()[0].getChannels(), ChannelSet(Mask_RGB));
    EXPECT_EQ(out.requests()[0].getCount(), 3);

    zhost::ImageSource& matte = connect(1, {0, 0, 1, 1}, Mask_Alpha);
    host->validate();
    RequestOutput both;
    host->iop().getRequests(box, Chan_Z, 1, both);
    ASSERT_EQ(both.requests().size(), 2u);
    ChannelSet rgbz(Mask_RGB);
    rgbz += Chan_Z;
    // Depth joins RGB even though input 0 offers only RGBA: the request is not cut down to the
    // channels the input has.
    EXPECT_EQ(both.requests()[0].getChannels(), rgbz);
    EXPECT_EQ(both.requests()[1].getIop(), &matte);
    // The matte is one pixel in size, yet it is asked for the full box, unclipped.
    EXPECT_EQ(both.requests()[1].getBox(), box);
    EXPECT_EQ(both.requests()[1].getChannels(), ChannelSet(Mask_Alpha));
    EXPECT_EQ(both.requests()[1].getCount(), 1);
}

TEST_F(ValidateTest, TheOutputMattesWholeLayerIsRequestedFromInput0)
{
    connect(0, {0, 0, 8, 8}, Mask_RGB);
    struct Case {
        const char* matte;
        ChannelSet expected;
    };
    // Looking both channels up first makes sure the layer has two, so choosing edge must bring
    // mask along as well.
    Channel m = getChannel("holdout.mask");
    Channel e = getChannel("holdout.edge");
    ChannelSet holdout(Mask_RGB);
    holdout += m;
    holdout += e;
    const Case cases[] = {
        {"rgba.alpha", Mask_RGBA},
        {"holdout.edge", holdout},
        {"none", Mask_RGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.matte);
        host->setKnob("output_matte", c.matte);
        host->validate();
        RequestOutput out;
        // Mask_None asks for no output channel, so whatever goes beyond RGB in the request comes
        // from the knob.
        host->iop().getRequests(host->iop().info().box(), Mask_None, 1, out);
        ASSERT_EQ(out.requests().size(), 1u);
        EXPECT_EQ(out.requests()[0].getChannels(), c.expected);
    }
}

TEST_F(ValidateTest, InputsAreReadAtTheNodesFrameInSinglePrecision)
{
    OutputContext own;
    own.setFrame(10.3);
    own.setView(2);
    host->node().context = own;

    for (int input : {0, 1}) {
        OutputContext context;
        context.setFrame(99);
        const OutputContext& result = host->op().inputContext(input, 0, context);
        EXPECT_EQ(&result, &context);
        // The passed context is changed in place: 99 gives way to 10.3 rounded to float, about
        // 10.30000019 once widened back to double.
        EXPECT_EQ(context.frame(), static_cast<double>(10.3f));
        EXPECT_NE(context.frame(), 10.3);
        EXPECT_EQ(context.view(), 2);

        OutputContext untouched;
        untouched.setFrame(5);
        const OutputContext* ui = host->op().inputUIContext(input, untouched);
        ASSERT_NE(ui, nullptr);
        // The UI context keeps the node's frame in full double precision and leaves the context
        // passed in at 5.
        EXPECT_EQ(ui->frame(), 10.3);
        EXPECT_EQ(untouched.frame(), 5);
    }
}

TEST_F(ValidateTest, TheHostAsksForOneWholeUnpackedPlanePerLayer)
{
    ChannelSet in(Mask_RGBA);
    in += Chan_Z;
    connect(0, {-2, 4, 30, 20}, in);
    connect(1, {0, 0, 8, 8}, Mask_Alpha);
    getChannel("holdout.edge");  // the layer has a second channel, which input 0 lacks
    host->setKnob("output_matte", "holdout.mask");
    host->validate();
    std::vector<ImagePlane> planes = host->outputPlanes();
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_EQ(ztest::textOf(planes[0].channels()), "rgba");
    EXPECT_EQ(ztest::textOf(planes[1].channels()), "depth");
    EXPECT_EQ(ztest::textOf(planes[2].channels()), "holdout.mask");  // only the chosen channel of its layer
    for (const ImagePlane& p : planes) {
        EXPECT_FALSE(p.packed());
        // Planes span input 0's box, negative origin included, and not the 8 x 8 box of the matte.
        EXPECT_EQ(p.bounds(), Box(-2, 4, 30, 20));
        EXPECT_EQ(p.nComps(), static_cast<int>(p.channels().size()));
    }
}
