// The pure conventions between image files and the host: windows and boxes, channel
// names, the sRGB transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/PixelConventions.h"

using namespace zcli;

TEST(WindowToBox, MeasuresYUpFromTheDisplayWindowsBottomAndXFromItsLeft)
{
    struct Case {
        const char* what;
        Window display, data;
        HostBox box;
    };
    const Case cases[] = {
        {"data = display", {0, 0, 600, 400}, {0, 0, 600, 400}, {0, 0, 600, 400}},
        // A band at the top of the file is at the top of the host's box.
        {"top rows", {0, 0, 10, 8}, {0, 0, 10, 2}, {0, 6, 10, 8}},
        {"bottom rows", {0, 0, 10, 8}, {0, 6, 10, 2}, {0, 0, 10, 2}},
        {"inside, offset", {0, 0, 20, 10}, {3, 2, 8, 5}, {3, 3, 11, 8}},
        // Overscan: the data window reaches past the display window on every side.
        {"overscan", {0, 0, 20, 10}, {-4, -3, 28, 16}, {-4, -3, 24, 13}},
        {"display origin not at 0", {5, 7, 20, 10}, {8, 9, 4, 3}, {3, 5, 7, 8}},
        {"negative display origin", {-10, -10, 20, 20}, {-10, -10, 5, 5}, {0, 15, 5, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostBox b = boxFromWindow(c.data, c.display);
        EXPECT_EQ(b.x, c.box.x);
        EXPECT_EQ(b.y, c.box.y);
        EXPECT_EQ(b.r, c.box.r);
        EXPECT_EQ(b.t, c.box.t);
        EXPECT_TRUE(windowFromBox(b, c.display) == c.data);
    }
}

TEST(ChannelNames, FileNamesMapToTheHostsChannelsAndBack)
{
    struct Case {
        const char* file;
        const char* host;
    };
    const Case cases[] = {
        {"R", "rgba.red"},
        {"G", "rgba.green"},
        {"B", "rgba.blue"},
        {"A", "rgba.alpha"},
        {"Z", "depth.Z"},
        {"diffuse.R", "diffuse.red"},
        {"diffuse.G", "diffuse.green"},
        {"diffuse.B", "diffuse.blue"},
        {"diffuse.A", "diffuse.alpha"},
        {"mask.matte", "mask.matte"},
        {"depth.Z", "depth.Z"},
        {"Y", "other.Y"},
        {"crypto.00.R", "crypto_00.red"},  // the host's names hold one dot
        {"my layer.R", "my_layer.red"},    // and no blanks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(hostChannelName(c.file), c.host);
        // Written back, each name reads as the same host channel.
        EXPECT_EQ(hostChannelName(fileChannelName(c.host)), c.host);
    }
    // The standard names go back to their short file form.
    EXPECT_EQ(fileChannelName("rgba.alpha"), "A");
    EXPECT_EQ(fileChannelName("depth.Z"), "Z");
    EXPECT_EQ(fileChannelName("diffuse.green"), "diffuse.G");
    EXPECT_EQ(fileChannelName("other.Y"), "Y");
}

TEST(ChannelNames, ANewLayerGetsItsColoursFirstAndInOrder)
{
    // EXR lists channels by name, so B comes before G and R, and a layer's odd channels
    // can come first; the host numbers a layer's channels as they are created.
    const std::vector<std::string> names = {"rgba.blue",   "rgba.green", "rgba.red", "beauty.zz",
                                            "beauty.blue", "mask.matte", "beauty.red", "beauty.alpha"};
    const std::vector<size_t> expected = {2, 1, 0, 6, 4, 7, 3, 5};
    EXPECT_EQ(channelCreationOrder(names), expected);
}

TEST(ChannelNames, AlphaIsAlphaInAnyLayer)
{
    EXPECT_TRUE(isAlphaChannel("rgba.alpha"));
    EXPECT_TRUE(isAlphaChannel("diffuse.alpha"));
    EXPECT_FALSE(isAlphaChannel("rgba.red"));
    EXPECT_FALSE(isAlphaChannel("other.alpha_mask"));
}

TEST(SrgbTransfer, MatchesTheStandardCurveAndRoundTripsEveryCodeValue)
{
    EXPECT_DOUBLE_EQ(srgbToLinear(0.0), 0.0);
    EXPECT_DOUBLE_EQ(srgbToLinear(1.0), 1.0);
    EXPECT_NEAR(srgbToLinear(0.5), 0.214041, 1e-6);
    EXPECT_NEAR(srgbToLinear(0.04045), 0.04045 / 12.92, 1e-12);  // end of the linear segment
    EXPECT_NEAR(linearToSrgb(0.18), 0.461356, 1e-6);
    EXPECT_NEAR(linearToSrgb(0.001), 0.01292, 1e-12);
    // Encoding after decoding gives every 16-bit code back, as float pixels carry it.
    for (int code = 0; code <= 65535; ++code) {
        const double v = code / 65535.0;
        const float linear = static_cast<float>(srgbToLinear(v));
        ASSERT_EQ(std::lround(linearToSrgb(linear) * 65535.0), code) << code;
    }
}
