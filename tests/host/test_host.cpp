// The stand-in host's own contract: channel texts, plane layout, sources and recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "DD/Image/Application.h"
#include "DD/Image/ChannelSet.h"
#include "DD/Image/ImagePlane.h"
#include "zhost/Host.h"

using namespace DD::Image;

namespace {

template <class T>
std::string text(const T& v)
{
    std::ostringstream o;
    o << v;
    return o.str();
}

// The order of the list does not matter: a set iterates in channel order, however it was filled.
ChannelSet set(std::initializer_list<Channel> channels)
{
    ChannelSet s;
    for (Channel c : channels) s += c;
    return s;
}

}  // namespace

// A set that covers a whole layer prints as the layer's name, a part of one as layer.channel names
// with spaces between. rgb is the exception: part of rgba, yet with a name of its own.
TEST(Channels, TextFormsAreTheOnesTheNodeComparesWith)
{
    // The layer must hold just these two channels: the set of both is expected as "cutout", and
    // mask alone as "cutout.mask". Another test in this process should not add a third.
    Channel mask = getChannel("cutout.mask");
    Channel edge = getChannel("cutout.edge");
    struct Case {
        ChannelSet s;
        const char* expected;
    };
    const Case cases[] = {
        {ChannelSet(), "none"},
        {Mask_RGB, "rgb"},
        {Mask_RGBA, "rgba"},
        {Chan_Alpha, "rgba.alpha"},
        {Chan_Z, "depth"},
        {set({mask, edge}), "cutout"},
        {set({mask}), "cutout.mask"},
        {set({Chan_Red, Chan_Green}), "rgba.red rgba.green"},
        {Mask_All, "all"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.s), c.expected);
    EXPECT_EQ(text(Chan_Alpha), "rgba.alpha");
    EXPECT_EQ(text(Chan_Black), "none");
    EXPECT_EQ(text(edge), "cutout.edge");
}

TEST(Channels, LayersKnowTheirChannels)
{
    // Taken before the first matte2 channel is made. The count below drops by exactly 2 only if no
    // earlier test in the process has named matte2.a or matte2.b.
    const int room = zhost::channelRoom();
    Channel a = getChannel("matte2.a");
    Channel b = getChannel("matte2.b");
    EXPECT_EQ(getChannel("matte2.a"), a);  // named again, not created again
    EXPECT_EQ(zhost::channelRoom(), room - 2);
    // Numbers are handed out in sequence, so the newest channel's number and the room left add up
    // to the last number there is.
    EXPECT_EQ(static_cast<int>(b) + zhost::channelRoom(), static_cast<int>(Chan_Last));
    // Finding does not create: matte2.c stays unknown, and brother(b, 2) below still meets a layer
    // of two channels. Chan_Black is the answer for whatever cannot be found or made, such as a
    // name without a dot.
    EXPECT_EQ(findChannel("matte2.c"), Chan_Black);
    EXPECT_EQ(getChannel("nodot"), Chan_Black);
    EXPECT_EQ(findChannel("alpha"), Chan_Alpha);
    EXPECT_EQ(findChannel("rgb.green"), Chan_Green);
    EXPECT_STREQ(getLayerName(Chan_Alpha), "rgba");
    EXPECT_STREQ(getLayerName(b), "matte2");
    // The index is the channel's place within its layer, not its number: b is the second channel
    // of matte2, hence 1. brother goes the other way, from a place to the channel there.
    EXPECT_EQ(colourIndex(Chan_Blue), 2);
    EXPECT_EQ(colourIndex(b), 1);
    EXPECT_EQ(brother(Chan_Red, 3), Chan_Alpha);
    EXPECT_EQ(brother(b, 0), a);
    EXPECT_EQ(brother(b, 2), Chan_Black);
    EXPECT_EQ(brother(Chan_Black, 0), Chan_Black);
}

TEST(Channels, SetsIterateInChannelOrderAndCombine)
{
    ChannelSet s(Chan_Blue);
    s += Chan_Red;
    s += ChannelSet(Chan_Z);
    std::vector<Channel> order;
    foreach (z, s)
        order.push_back(z);
    EXPECT_EQ(order, (std::vector<Channel>{Chan_Red, Chan_Blue, Chan_Z}));
    ChannelSet both(s);
    both &= ChannelSet(Mask_RGBA);
    EXPECT_EQ(both, set({Chan_Red, Chan_Blue}));
    ChannelSet all(Mask_All);
    all &= Mask_RGB;
    EXPECT_EQ(all, ChannelSet(Mask_RGB));
    // later.made is first named here, so the full mask has to cover channels beyond the predefined
    // ones.
    EXPECT_TRUE(ChannelSet(Mask_All).contains(getChannel("later.made")));
}

TEST(ImagePlanes, UnpackedPlanesHoldOneBlockPerChannelRowsBottomUp)
{
    // The box is 3 wide and 2 high, so each channel's block has 6 floats. No memory exists until
    // makeWritable.
    ImagePlane p(Box(10, 20, 13, 22), false, set({Chan_Red, Chan_Alpha, Chan_Z}), 3);
    EXPECT_EQ(p.readable(), nullptr);
    p.makeWritable();
    // Slots follow channel order: red 0, alpha 1, depth 2. A channel the plane lacks gives -1.
    EXPECT_EQ(p.chanNo(Chan_Alpha), 1);
    EXPECT_EQ(p.chanNo(Chan_Green), -1);
    p.writableAt(11, 21, p.chanNo(Chan_Z)) = 5.0f;
    // Slot 2 starts 2 x 3 x 2 floats in; (11, 21) is row 1, column 1.
    EXPECT_EQ(p.readable()[2 * 6 + 1 * 3 + 1], 5.0f);
    // Right and top edges are exclusive: column 13 is the first one outside.
    EXPECT_THROW(p.writableAt(13, 20, 0), std::out_of_range);

    ImagePlane copy = p;
    copy.makeWritable();
    copy.writableAt(10, 20, 0) = 1.0f;
    EXPECT_EQ(p.at(10, 20, 0), 0.0f);  // copies share until written

    // Packed planes interleave the channels instead: (1, 1) is pixel 3 of a 2-wide plane, so its
    // blue is float 3 x 3 + 2 = 11, the last of 12.
    ImagePlane packed(Box(0, 0, 2, 2), true, Mask_RGB, 3);
    packed.makeWritable();
    packed.writableAt(1, 1, 2) = 7.0f;
    EXPECT_EQ(packed.readable()[(1 * 2 + 1) * 3 + 2], 7.0f);
}

TEST(ImageSources, FillEveryChannelOfAPlaneAndZeroWhatTheyLack)
{
    zhost::ImageSource src(Box(0, 0, 4, 3), Mask_RGB);
    src.fill(Chan_Green, [](int x, int y) { return float(10 * y + x); });
    // As wide as the source but shifted one column left, so column -1 has no source pixel behind
    // it. Green is slot 0, alpha slot 1.
    ImagePlane p(Box(-1, 0, 3, 3), false, set({Chan_Green, Chan_Alpha}), 2);
    src.fetchPlane(p);
    EXPECT_EQ(src.fetchCount(), 1);
    EXPECT_EQ(p.at(2, 1, 0), 12.0f);
    EXPECT_EQ(p.at(-1, 1, 0), 0.0f);  // outside the source's box
    EXPECT_EQ(p.at(2, 1, 1), 0.0f);   // a channel the source lacks

    // The bulk block is the same pixels, rows bottom-up from the box's origin.
    EXPECT_EQ(src.channelData(Chan_Green)[1 * 4 + 2], 12.0f);
    // The block is the source's own storage, not a copy: what is written through it comes back
    // from get.
    src.channelData(Chan_Red)[2 * 4 + 3] = 5.0f;
    EXPECT_EQ(src.get(Chan_Red, 3, 2), 5.0f);
    EXPECT_THROW(src.channelData(Chan_Alpha), zhost::HostError);

    std::unique_ptr<zhost::ImageSource> none = zhost::ImageSource::placeholder();
    EXPECT_EQ(none->info().box(), Box(0, 0, 1, 1));
    EXPECT_EQ(text(none->info().channels()), "none");
}

namespace {

// A value for every channel and pixel of a source, never 0, exact in float.
float sourceValue(Channel c, int x, int y) { return 1.0f + float(c) * 2097152.0f + float(y) * 2000.0f + float(x); }

// With x from 0 to 1999 and y from 0 to 999, no two pixels or channels share a value, so a fetch
// that is off by a row, a column or a channel cannot match by chance. Keep the boxes of the tests
// within these ranges.
std::unique_ptr<zhost::ImageSource> numberedSource(const Box& box, const ChannelSet& channels)
{
    auto src = std::make_unique<zhost::ImageSource>(box, channels);
    foreach (z, channels)
        src->fill(z, [z](int x, int y) { return sourceValue(z, x, y); });
    return src;
}

}  // namespace

TEST(ImageSources, FetchedPlanesHoldTheSourceInsideItsBoxAndZerosElsewhere)
{
    const ChannelSet rgb = Mask_RGB;
    struct Case {
        const char* name;
        Box source;
        Box plane;
        bool packed;
        ChannelSet channels;
        int nComps;
    };
    // Boxes are x, y, r, t with r and t exclusive. A plane from column 7, or one ending at row 1,
    // therefore only touches the source and must come back all zeros.
    const Case cases[] = {
        {"the source's own box", {2, 1, 7, 5}, {2, 1, 7, 5}, false, rgb, 3},
        {"larger on every side", {2, 1, 7, 5}, {-1, -2, 9, 8}, false, rgb, 3},
        {"overlapping at the left and bottom", {2, 1, 7, 5}, {0, 0, 4, 3}, false, rgb, 3},
        {"overlapping at the right and top", {2, 1, 7, 5}, {5, 3, 10, 9}, false, rgb, 3},
        {"inside the source", {2, 1, 7, 5}, {3, 2, 5, 4}, false, rgb, 3},
        {"one column at the right edge", {2, 1, 7, 5}, {6, 0, 7, 6}, false, rgb, 3},
        {"past the right edge", {2, 1, 7, 5}, {7, 1, 9, 5}, false, rgb, 3},
        {"below the source", {2, 1, 7, 5}, {2, -3, 7, 1}, false, rgb, 3},
        {"channels the source lacks", {2, 1, 7, 5}, {0, 0, 8, 6}, false, set({Chan_Green, Chan_Alpha, Chan_Z}), 3},
        {"fewer slots than channels", {2, 1, 7, 5}, {0, 0, 8, 6}, false, rgb, 2},
        {"packed, own box", {2, 1, 7, 5}, {2, 1, 7, 5}, true, rgb, 3},
        {"packed, partly outside", {2, 1, 7, 5}, {0, 3, 5, 8}, true, set({Chan_Red, Chan_Blue, Chan_Alpha}), 3},
        {"packed, one channel", {2, 1, 7, 5}, {-2, -2, 9, 9}, true, Chan_Green, 1},
        {"empty plane", {2, 1, 7, 5}, {3, 3, 3, 3}, false, rgb, 3},
        {"large, in bands", {0, 0, 1500, 700}, {-20, 10, 1490, 900}, false, set({Chan_Red, Chan_Alpha, Chan_Blue}), 3},
        {"large, packed, in bands", {0, 0, 1500, 700}, {10, -30, 1520, 690}, true, rgb, 3},
    };
    for (const Case& c : cases) {
        std::unique_ptr<zhost::ImageSource> src = numberedSource(c.source, rgb);
        ImagePlane p(c.plane, c.packed, c.channels, c.nComps);
        // A plane that held pixels before: the fetch leaves nothing of them in its slots.
        p.makeWritable();
        // -7 is neither zero nor a source value, which are all at least 1, so any float the fetch
        // skips shows up. For the empty plane the size is 0 and nothing is filled.
        std::fill(p.writable(), p.writable() + size_t(c.plane.w()) * c.plane.h() * c.nComps, -7.0f);
        src->fetchPlane(p);
        int slot = 0;
        foreach (z, c.channels) {
            // Channels beyond the plane's slots have no place in it: rgb with two slots is checked
            // for red and green only.
            if (slot == c.nComps) break;
            for (int y = c.plane.y(); y < c.plane.t(); ++y)
                for (int x = c.plane.x(); x < c.plane.r(); ++x) {
                    const bool inside = x >= c.source.x() && x < c.source.r() && y >= c.source.y() && y < c.source.t();
                    const float expected = inside && rgb.contains(z) ? sourceValue(z, x, y) : 0.0f;
                    // ASSERT rather than EXPECT: the first wrong pixel ends the test instead of
                    // flooding the log with one message per pixel.
                    ASSERT_EQ(p.at(x, y, slot), expected) << c.name << ": " << text(z) << " at " << x << ", " << y;
                }
            ++slot;
        }
    }
}

TEST(ImageSources, FetchingIntoACopyOfAPlaneLeavesTheOriginal)
{
    std::unique_ptr<zhost::ImageSource> src = numberedSource(Box(0, 0, 2000, 600), Mask_RGB);
    ImagePlane original(Box(0, 0, 2000, 600), false, Mask_RGB, 3);
    original.makeWritable();
    // The marks sit on the last and the first float of the plane. A fetch that wrote into memory
    // still shared with the copy would replace both with source values.
    original.writableAt(1999, 599, 2) = -3.0f;
    original.writableAt(0, 0, 0) = -4.0f;

    ImagePlane copy = original;
    // Sharing pixels makes the copy read-only for now; the fetch has to give it memory of its own
    // before writing.
    EXPECT_FALSE(copy.isWritable());
    src->fetchPlane(copy);
    EXPECT_TRUE(copy.isWritable());
    EXPECT_EQ(copy.at(1999, 599, 2), sourceValue(Chan_Blue, 1999, 599));
    EXPECT_EQ(original.at(1999, 599, 2), -3.0f);
    EXPECT_EQ(original.at(0, 0, 0), -4.0f);

    // Made writable on its own, a copy starts as the pixels it shared.
    ImagePlane again = original;
    again.makeWritable();
    EXPECT_NE(again.readable(), original.readable());
    EXPECT_TRUE(std::equal(original.readable(), original.readable() + 2000 * 600 * 3, again.readable()));
}

TEST(Recordings, AbortsArriveFromTheKthPollOn)
{
    zhost::ImageSource src(Box(0, 0, 1, 1), Mask_Alpha);
    ::Node& n = src.hostNode();
    EXPECT_FALSE(src.aborted());
    // Polls count from the node's start, including the one made before this line. The next is poll
    // 2 and passes; polls 3 and 4 report the abort, which stays on once reached.
    n.abortAtPoll = 3;
    EXPECT_FALSE(src.aborted());
    EXPECT_TRUE(src.aborted());
    EXPECT_TRUE(src.aborted());
    EXPECT_EQ(n.abortPolls, 4);

    src.progressFraction(0.5);
    src.error("Error in the %s", "padding process");
    EXPECT_EQ(n.progress, std::vector<double>{0.5});
    EXPECT_EQ(n.lastError(), "Error in the padding process");
    EXPECT_FALSE(Application::IsGUIActive());
}
