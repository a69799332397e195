// zembrix-render's output header: the image file's, attributes and layout kept, with the
// windows, channels and types the render writes.

#include <string>

#include "cli/CliSupport.h"

using namespace clitest;

namespace {

// Writes small images with OpenImageIO, runs the tool on them in a temporary folder, and reads
// back the header of what it wrote. One test follows a plate's attributes, compression and tiling
// into the output, with and without a matte; the other follows the colour space attribute across
// integer and float formats. Every case gets its own folder, so no output of one can be mistaken
// for that of another. This constant supplies the pixels where only the header matters.
float grey(int, int, int) { return 0.25f; }

// An EXR plate whose header carries what a pipeline finds shots by.
void writePlate(const std::string& path, const char* compression, int tile)
{
    OIIO::ImageSpec spec(32, 24, 4, OIIO::TypeDesc::HALF);
    spec.channelnames = {"R", "G", "B", "A"};
    spec.alpha_channel = 3;
    spec.attribute("compression", compression);
    // With tile 0 the spec keeps its default tile sizes of 0, which means scanlines; the output
    // check relies on the same 0.
    if (tile) spec.tile_width = spec.tile_height = tile;
    const unsigned timecode[2] = {0x01000012u, 0u};  // 01:00:00:12
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    const int fps[2] = {24, 1};
    spec.attribute("FramesPerSecond", OIIO::TypeRational, fps);
    spec.attribute("studio:shot", "sh010");
    std::vector<float> px(32 * 24 * 4, 0.25f);
    auto out = OIIO::ImageOutput::create(path);
    // The steps run left to right and stop at the first failure. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close())
        << OIIO::geterror();
}

OIIO::ImageSpec headerOf(const std::string& path)
{
    auto in = OIIO::ImageInput::open(path);
    // ASSERT needs a void function, so a failed open is recorded here and an empty spec returned;
    // the caller's checks then fail without a null pointer being read.
    EXPECT_TRUE(in) << OIIO::geterror();
    return in ? in->spec() : OIIO::ImageSpec();
}

}  // namespace

TEST(FileHeaders, TheOutputKeepsThePlatesAttributesCompressionAndTilesWithOrWithoutAMatte)
{
    struct Case {
        const char* what;
        const char* compression;
        int tile;
        bool matte;
    };
    // Each compression or tiling is a value the output must repeat, and the matte rows show that a
    // changed alpha or an extra input does not disturb it.
    const Case cases[] = {
        {"PIZ, pass-through", "piz", 0, false},
        {"PIZ, with a matte", "piz", 0, true},
        {"DWAA, lossy, kept", "dwaa", 0, true},
        {"tiled 16x16", "zip", 16, false},
        {"tiled 16x16, with a matte", "zip", 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writePlate(dir / "plate.exr", c.compression, c.tile);
        // The matte's own attributes stay out of the output.
        OIIO::ImageSpec m(32, 24, 1, OIIO::TypeDesc::HALF);
        m.channelnames = {"A"};
        m.attribute("studio:matte", "rig");
        std::vector<float> mp(32 * 24, 0.0f);
        // Sets x 10 to 17 and y 8 to 13, 48 pixels in all, in a row-by-row buffer 32 wide: the
        // first is at 8 * 32 + 10 = 266.
        for (int y = 8; y < 14; ++y)
            for (int x = 10; x < 18; ++x) mp[static_cast<size_t>(y * 32 + x)] = 1.0f;
        auto mo = OIIO::ImageOutput::create(dir / "matte.exr");
        ASSERT_TRUE(mo && mo->open(dir / "matte.exr", m) && mo->write_image(OIIO::TypeDesc::FLOAT, mp.data()) &&
                    mo->close());
        std::vector<std::string> args = {"--img", dir / "plate.exr", "--out", dir / "out.exr"};
        if (c.matte) args.insert(args.end(), {"--matte", dir / "matte.exr"});
        Result r = runTool(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;

        // Held in a local copy because the attribute pointers below point into it.
        const OIIO::ImageSpec out = headerOf(dir / "out.exr");
        const OIIO::ParamValue* tc = out.find_attribute("smpte:TimeCode");
        // Asserted, since the next line reads through the pointer.
        ASSERT_TRUE(tc);
        EXPECT_EQ(static_cast<const unsigned*>(tc->data())[0], 0x01000012u);
        const OIIO::ParamValue* fps = out.find_attribute("FramesPerSecond");
        ASSERT_TRUE(fps);
        EXPECT_EQ(static_cast<const int*>(fps->data())[0], 24);
        EXPECT_EQ(static_cast<const int*>(fps->data())[1], 1);
        EXPECT_EQ(out.get_string_attribute("studio:shot"), "sh010");
        EXPECT_EQ(out.get_string_attribute("compression"), c.compression);
        EXPECT_EQ(out.tile_width, c.tile);
        EXPECT_EQ(out.tile_height, c.tile);
        // The matte has an attribute of its own under a name the plate lacks, so finding it would
        // mean the headers were merged.
        EXPECT_EQ(out.find_attribute("studio:matte"), nullptr);
        EXPECT_EQ(out.format, OIIO::TypeDesc::HALF);
        // Pixels can be compared only where nothing should alter them: a matte changes the render,
        // and DWAA loses precision each time it is encoded. The DWAA row has a matte already, so
        // the second condition matters only for a row without one.
        if (!c.matte && std::string(c.compression) != "dwaa") {
            FileImage a = readFile(dir / "plate.exr"), b = readFile(dir / "out.exr");
            EXPECT_EQ(a.pixels, b.pixels) << "a lossless pass-through is exact";
        }
    }
}

TEST(FileHeaders, ColourSpaceAttributesFollowTheEncoding)
{
    struct Case {
        const char* in;
        OIIO::TypeDesc type;
        const char* out;
        const char* colourSpace;
    };
    const Case cases[] = {
        {"in.png", OIIO::TypeDesc::UINT8, "out.png", "sRGB"},      // integer to integer: kept
        {"in.png", OIIO::TypeDesc::UINT8, "out.exr", "Linear"},    // linearised on read
        {"in.exr", OIIO::TypeDesc::HALF, "out.png", "sRGB"},       // encoded on write
        {"in.tif", OIIO::TypeDesc::UINT16, "out.exr", "Linear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " to " + c.out);
        TempDir dir;
        writeFile(dir / c.in, {"R", "G", "B"}, c.type, {0, 0, 8, 8}, {0, 0, 8, 8}, grey);
        Result r = runTool({"--img", dir / c.in, "--out", dir / c.out}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        // A missing attribute reads as an empty string, so this fails for an output with no colour
        // space as well as for a wrong one.
        EXPECT_EQ(headerOf(dir / c.out).get_string_attribute("oiio:ColorSpace"), c.colourSpace);
    }
}
