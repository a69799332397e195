// zembrix-render end to end: files in, the node driven through the host, files out.

#include <algorithm>
#include <cmath>
#include <set>

#include "cli/CliSupport.h"
#include "cli/PixelConventions.h"

using namespace clitest;

namespace {

// Distinct values per channel and position, exact in half and float.
float ramp(int c, int x, int y) { return 0.125f * static_cast<float>(c + 1) + 0.0078125f * x - 0.00390625f * y; }

// A set drops the order, so files that store the same channels in another order compare equal. The
// tests then look samples up by name, never by channel number.
std::set<std::string> channelNames(const OIIO::ImageSpec& s)
{
    return std::set<std::string>(s.channelnames.begin(), s.channelnames.end());
}

}  // namespace

// Renders without a matte, so the picture must come back exactly, and compares both windows, the
// pixel type and every sample with the input file as read back.
TEST(RenderFiles, ExrWindowsAndPixelTypeComeBackAsTheyWere)
{
    struct Case {
        const char* what;
        OIIO::TypeDesc type;
        // Both are {x, y, width, height} counted from the top-left corner. The overscan case {-4,
        // -3, 28, 16} covers columns -4 to 23 and rows -3 to 12, which is 4 columns and 3 rows
        // beyond a 20 x 10 display window on either side.
        std::array<int, 4> display, data;
    };
    const Case cases[] = {
        {"float, data window inside the display window", OIIO::TypeDesc::FLOAT, {0, 0, 20, 10}, {3, 2, 8, 5}},
        {"half, overscan on every side", OIIO::TypeDesc::HALF, {0, 0, 20, 10}, {-4, -3, 28, 16}},
        {"float, display window away from the origin", OIIO::TypeDesc::FLOAT, {-6, 5, 16, 12}, {-2, 9, 7, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "in.exr", {"R", "G", "B", "A", "Z"}, c.type, c.display, c.data, ramp);
        Result r = runTool({"--img", dir / "in.exr", "--out", dir / "out.exr"}, dir);
        // A failed run may leave no out.exr, so the test stops here with the tool's own message
        // instead of failing on the read below.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no progress unless standard error is a terminal
        // Without a matte the node passes every plane through and prints no log line.
        EXPECT_EQ(r.out, "");

        FileImage in = readFile(dir / "in.exr"), out = readFile(dir / "out.exr");
        EXPECT_EQ(out.spec.format, c.type);
        // In an OpenImageIO spec x, y, width and height describe the data window, and the full_
        // fields describe the display window. Checking only the sizes would miss a window that
        // moved.
        EXPECT_EQ(out.spec.x, in.spec.x);
        EXPECT_EQ(out.spec.y, in.spec.y);
        EXPECT_EQ(out.spec.width, in.spec.width);
        EXPECT_EQ(out.spec.height, in.spec.height);
        EXPECT_EQ(out.spec.full_x, in.spec.full_x);
        EXPECT_EQ(out.spec.full_y, in.spec.full_y);
        EXPECT_EQ(out.spec.full_width, in.spec.full_width);
        EXPECT_EQ(out.spec.full_height, in.spec.full_height);
        // Fatal because the loop below uses each input name to find a channel in the output. The
        // coordinates there run over the data window, so they start at -4, -3 in the overscan case
        // rather than at 0, 0.
        ASSERT_EQ(channelNames(out.spec), channelNames(in.spec));
        for (const std::string& name : in.spec.channelnames)
            for (int y = in.spec.y; y < in.spec.y + in.spec.height; ++y)
                for (int x = in.spec.x; x < in.spec.x + in.spec.width; ++x)
                    ASSERT_EQ(out.at(x, y, out.channel(name)), in.at(x, y, in.channel(name)))
                        << name << " at " << x << "," << y;
    }
}

TEST(RenderFiles, FilesOfSeveralStripsComeBackBitForBit)
{
    // Large enough that each is read and written in more than one strip of 8 MB, so that
    // a strip read or written in the wrong place, or a buffer still in use, shows.
    struct Case {
        const char* what;
        const char* file;
        OIIO::TypeDesc type;
        std::vector<std::string> channels;
        // Tile width given to the writer, with 0 for scanlines. OpenImageIO also reports 0 for a
        // file without tiles, so the same number serves as the expected value after the render.
        int tile;
    };
    const Case cases[] = {
        {"half, scanlines", "in.exr", OIIO::TypeDesc::HALF, {"R", "G", "B", "A"}, 0},
        {"half, tiles of 64", "in.exr", OIIO::TypeDesc::HALF, {"R", "G", "B", "A"}, 64},
        {"float", "in.exr", OIIO::TypeDesc::FLOAT, {"R", "G", "B"}, 0},
        {"16-bit PNG", "in.png", OIIO::TypeDesc::UINT16, {"R", "G", "B", "A"}, 0},
    };
    // Every row, column and channel its own values, exact in each type (multiples of
    // 1/64 below 16 for half, of 1/65535 below 1 for 16 bits).
    auto value = [](const Case& c) {
        const bool codes = c.type == OIIO::TypeDesc::UINT16;
        // The returned function outlives this call, so the flag is captured by value. For channel
        // 0 at x = 2, y = 1, k is 7 + 6 = 13, giving 13/64 = 0.203125 in half or code 793 in 16
        // bits. The largest k, 1023, gives code 62403, still below 65535.
        return [codes](int ch, int x, int y) {
            const int k = (y * 7 + x * 3 + ch * 101) % 1024;
            return codes ? static_cast<float>(k * 61) / 65535.0f : static_cast<float>(k) / 64.0f;
        };
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The output takes the input's extension, so the tool writes the format it read and the
        // samples can be compared exactly.
        const std::string in = dir / c.file, out = dir / (std::string("out") + fs::path(c.file).extension().string());
        const bool png = c.type == OIIO::TypeDesc::UINT16;
        // At 4 channels of 2 bytes this makes about 9.7 million bytes, just over one 8 MB strip.
        // Shrinking it would let a file fit in a single strip and the test would lose its point.
        // Neither side is a multiple of 64, so the tiled case also has partly filled tiles at the
        // right and bottom edges.
        const std::array<int, 4> display = {0, 0, 1210, 1005};
        // An EXR's data window past the display window's left edge; PNG holds none.
        const std::array<int, 4> data = png ? display : std::array<int, 4>{-3, 2, 1210, 1003};
        writeFile(in, c.channels, c.type, display, data, value(c), c.tile);
        Result r = runTool({"--img", in, "--out", out}, dir);
        ASSERT_EQ(r.status, 0) << r.err;

        FileImage a = readFile(in), b = readFile(out);
        EXPECT_EQ(b.spec.format, c.type);
        EXPECT_EQ(b.spec.tile_width, c.tile);
        ASSERT_EQ(b.spec.nchannels, a.spec.nchannels);
        ASSERT_EQ(b.spec.x, a.spec.x);
        ASSERT_EQ(b.spec.y, a.spec.y);
        // With equal origins, sizes and channel counts, sample i is the same place in both
        // buffers, so the flat loop below needs no coordinates. It stops at the first difference,
        // as a misplaced strip could otherwise report millions.
        ASSERT_EQ(b.pixels.size(), a.pixels.size());
        for (size_t i = 0; i < a.pixels.size(); ++i)
            ASSERT_EQ(b.pixels[i], a.pixels[i]) << "sample " << i;
    }
}

// Host boxes count y upwards from the bottom of the display window, files count it downwards from
// the top. The image's bottom is 30 - (3 + 20) = 7 and its top 30 - 3 = 27. The matte's are 30 -
// (8 + 10) = 12 and 30 - 8 = 22.
TEST(RenderFiles, ImageAndMatteReachTheNodeWithTheBoxesTheFilesHold)
{
    TempDir dir;
    // Image: 40 x 30 display, data window (4, 3) 30 x 20 from the top-left corner, so
    // host box (4, 7, 34, 27). Matte: data window (10, 8) 12 x 10, host box (10, 12, 22, 22).
    writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::FLOAT, {0, 0, 40, 30}, {4, 3, 30, 20}, ramp);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::FLOAT, {0, 0, 40, 30}, {10, 8, 12, 10}, rectangle(13, 11, 17, 15));
    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr", "--set",
                     "debug=true"},
                    dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("Zembrix1: Running inference for layer 'rgba' on CPU"), std::string::npos) << r.out;
    // The four edges differ from the image's, so boxes that were swapped or shared between the two
    // inputs would show. The searches look for substrings, so other lines may stand between these.
    EXPECT_NE(r.out.find("Mask format mask_fx: 10, mask_fy: 12, mask_fr: 22, mask_ft: 22"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main fx: 4, and mask_fx: 10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main fy: 7, and mask_fy: 12"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main fr: 34, and mask_fr: 22"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main ft: 27, and mask_ft: 22"), std::string::npos) << r.out;

    FileImage out = readFile(dir / "out.exr");
    // The output keeps the image's data window in file coordinates, again with y from the top. The
    // smaller matte must not crop it.
    EXPECT_EQ(out.spec.x, 4);
    EXPECT_EQ(out.spec.y, 3);
    EXPECT_EQ(out.spec.width, 30);
    EXPECT_EQ(out.spec.height, 20);
    EXPECT_EQ(out.spec.full_width, 40);
    EXPECT_EQ(out.spec.full_height, 30);
    EXPECT_EQ(channelNames(out.spec), (std::set<std::string>{"R", "G", "B", "A"}));
}

// Colours of integer files are made linear on reading, so coming back unchanged means that the
// encoding on writing undoes the decoding for each code used here.
TEST(RenderFiles, IntegerFilesPassThroughUnchanged)
{
    struct Case {
        const char* file;
        OIIO::TypeDesc type;
        std::vector<std::string> channels;
        // The highest code of the type. Multiplying a sample by it gives back the stored code.
        float steps;
    };
    const Case cases[] = {
        {"in.png", OIIO::TypeDesc::UINT8, {"R", "G", "B", "A"}, 255.0f},
        {"in16.png", OIIO::TypeDesc::UINT16, {"R", "G", "B"}, 65535.0f},
        {"in.tif", OIIO::TypeDesc::UINT8, {"R", "G", "B", "A"}, 255.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        // Every 8-bit code somewhere in each channel, and colours under zero alpha, which
        // must survive as stored.
        auto code = [&](int ch, int x, int y) {
            // Over 16 columns x * 7 takes every remainder of 16 once, and y * 16 then reaches the
            // remaining codes, so each channel holds all 256. At x = 7, y = 13 the codes are R 1,
            // G 86, B 171 and A 0, a coloured pixel under zero alpha.
            int k = (x * 7 + y * 16 + ch * 85) % 256;
            // Puts the value on a code of the file's own type. In 16 bits code k becomes k * 257,
            // so 138 is stored as 35466.
            return std::round(static_cast<float>(k) / 255.0f * c.steps) / c.steps;
        };
        writeFile(dir / c.file, c.channels, c.type, {0, 0, 16, 16}, {0, 0, 16, 16}, code);
        const std::string out = dir / (std::string("out") + fs::path(c.file).extension().string());
        Result r = runTool({"--img", dir / c.file, "--out", out}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        FileImage a = readFile(dir / c.file), b = readFile(out);
        EXPECT_EQ(b.spec.format, c.type);
        ASSERT_EQ(b.spec.nchannels, a.spec.nchannels);
        ASSERT_EQ(b.pixels.size(), a.pixels.size());
        // Compares whole codes, so the last bits of the conversion to float do not matter.
        for (size_t i = 0; i < a.pixels.size(); ++i)
            ASSERT_EQ(std::lround(b.pixels[i] * c.steps), std::lround(a.pixels[i] * c.steps)) << "sample " << i;
    }
}

TEST(RenderFiles, IntegerColoursAreLinearisedOnReadAndAlphaIsNot)
{
    TempDir dir;
    // The term x + 16 * y runs through all 256 codes once, and 40 per channel keeps the channels
    // apart, so a swapped pair would show.
    auto code = [](int ch, int x, int y) { return static_cast<float>((x + 16 * y + 40 * ch) % 256) / 255.0f; };
    writeFile(dir / "in.png", {"R", "G", "B", "A"}, OIIO::TypeDesc::UINT8, {0, 0, 16, 16}, {0, 0, 16, 16}, code);
    Result r = runTool({"--img", dir / "in.png", "--out", dir / "out.exr"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    FileImage out = readFile(dir / "out.exr");
    ASSERT_EQ(out.spec.nchannels, 4);
    EXPECT_TRUE(out.spec.format.is_floating_point());  // EXR takes no 8-bit pixels
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                // The expected value comes from the curve itself. The tolerance is relative, wide
                // enough for half rounding, and the small constant leaves room near code 0, where
                // the linear value is 0.
                const double linear = zcli::srgbToLinear(code(ch, x, y));
                ASSERT_NEAR(out.at(x, y, out.channel(std::string(1, "RGB"[ch]))), linear, 1e-3 * linear + 1e-6);
            }
            // Alpha must equal the stored fraction. Code 128 is about 0.502 as stored but about
            // 0.216 if it went through the curve, far outside the tolerance.
            ASSERT_NEAR(out.at(x, y, out.channel("A")), code(3, x, y), 1e-3);
        }
}

TEST(RenderFiles, LayersBeyondRgbaSurviveAnExrRoundTrip)
{
    TempDir dir;
    const std::vector<std::string> channels = {"R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B", "id.object"};
    writeFile(dir / "img.exr", channels, OIIO::TypeDesc::FLOAT, {0, 0, 24, 16}, {0, 0, 24, 16}, ramp);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::FLOAT, {0, 0, 24, 16}, {0, 0, 24, 16}, rectangle(10, 6, 14, 10));
    // A matte is connected because the node prints no layer lines without one. The nine channels
    // form four layers, and the lone Z channel is announced as depth.
    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr"}, dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // One plane per layer, each announced by the node in a command-line render.
    for (const char* layer : {"rgba", "depth", "diffuse", "id"})
        EXPECT_NE(r.out.find(std::string("Running inference for layer '") + layer + "' on CPU"), std::string::npos)
            << layer << "\n" << r.out;

    FileImage in = readFile(dir / "img.exr"), out = readFile(dir / "out.exr");
    // Checked before the samples, since a lost channel would leave the lookups by name below
    // without a valid index. R, G, B and A are left out of that comparison, as the node works on
    // them under the matte.
    ASSERT_EQ(channelNames(out.spec), channelNames(in.spec));
    // Layers outside input_channels are copied from the image.
    for (const char* name : {"Z", "diffuse.R", "diffuse.G", "diffuse.B", "id.object"})
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x) ASSERT_EQ(out.at(x, y, out.channel(name)), in.at(x, y, in.channel(name))) << name;
}

TEST(RenderFiles, KnobsSeeLayersThatOnlyTheInputFileHolds)
{
    TempDir dir;
    writeFile(dir / "img.exr", {"R", "G", "B", "plate.R", "plate.G", "plate.B"}, OIIO::TypeDesc::FLOAT,
              {0, 0, 16, 16}, {0, 0, 16, 16}, ramp);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::FLOAT, {0, 0, 16, 16}, {0, 0, 16, 16}, rectangle(6, 6, 9, 9));
    // The layer name plate is found nowhere but in img.exr, so the setting can take effect only if
    // the node knows the file's channels when the knob is applied. The debug lines then tell which
    // path each layer took.
    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr", "--set",
                     "input_channels=plate", "--set", "debug=true"},
                    dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    // The plate layer goes through the main pass, rgb is copied through.
    EXPECT_NE(r.out.find("renderStripe for layer plate (mask connected)."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("renderStripe for layer rgb (copy straight through, layer not in input_channels)."),
              std::string::npos)
        << r.out;
    FileImage in = readFile(dir / "img.exr"), out = readFile(dir / "out.exr");
    for (const char* name : {"R", "G", "B"}) {
        // A name that is not found gives -1, which must not reach the sample lookup below.
        ASSERT_NE(out.channel(name), -1) << name;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(out.at(x, y, out.channel(name)), in.at(x, y, in.channel(name)));
    }
}

TEST(RenderFiles, AMatteOfOneChannelIsItsAlphaAndOneOfSeveralWithoutAlphaIsWarnedAbout)
{
    TempDir dir;
    writeFile(dir / "img.png", {"R", "G", "B"}, OIIO::TypeDesc::UINT8, {0, 0, 32, 32}, {0, 0, 32, 32},
              [](int c, int x, int y) { return static_cast<float>((x * 8 + y + c * 50) % 256) / 255.0f; });
    // A grey PNG painted at half coverage: its channel is the alpha, taken as stored.
    writeFile(dir / "grey.png", {"Y"}, OIIO::TypeDesc::UINT8, {0, 0, 32, 32}, {0, 0, 32, 32},
              [](int, int x, int y) { return x >= 12 && x < 20 && y >= 12 && y < 20 ? 128.0f / 255.0f : 0.0f; });
    writeFile(dir / "rgb.png", {"R", "G", "B"}, OIIO::TypeDesc::UINT8, {0, 0, 32, 32}, {0, 0, 32, 32},
              rectangle(12, 12, 20, 20));

    // The image has no alpha, so the A channel of a.exr can come only from the output matte.
    // Dilation, blur and the binary step are switched off because any of them would change the
    // painted 128/255.
    Result grey = runTool({"--img", dir / "img.png", "--matte", dir / "grey.png", "--out", dir / "a.exr", "--set",
                        "output_matte=rgba.alpha", "--set", "output_matte_binary=false", "--set",
                        "matte_dilation=0 0", "--set", "matte_blur=0 0"},
                       dir);
    ASSERT_EQ(grey.status, 0) << grey.err << grey.out;
    EXPECT_EQ(grey.err, "");
    // A matte without alpha is still accepted: the run must end with status 0 and the complaint
    // goes to standard error only. The grey matte above must give none.
    Result rgb = runTool({"--img", dir / "img.png", "--matte", dir / "rgb.png", "--out", dir / "b.exr"}, dir);
    ASSERT_EQ(rgb.status, 0) << rgb.err << rgb.out;
    EXPECT_NE(rgb.err.find("matte '" + dir / "rgb.png" + "' has no alpha channel"), std::string::npos) << rgb.err;

    // Undilated, unblurred and not made binary, the output matte is what the node read as
    // the matte's alpha.
    FileImage a = readFile(dir / "a.exr");
    ASSERT_GE(a.channel("A"), 0);
    // 128/255 is about 0.502 and would be about 0.216 if the grey channel had been treated as a
    // colour, so the tolerance tells the two apart.
    EXPECT_NEAR(a.at(15, 15, a.channel("A")), 128.0f / 255.0f, 1e-3) << "inside the painted square";
    EXPECT_EQ(a.at(2, 2, a.channel("A")), 0.0f);
}

TEST(RenderFiles, TheNamedPluginFileIsTheOneLoaded)
{
    TempDir dir;
    writeFile(dir / "in.exr", {"R", "G", "B"}, OIIO::TypeDesc::FLOAT, {0, 0, 4, 4}, {0, 0, 4, 4}, ramp);
    // A copy of the plug-in beside its model library, named by a relative path.
    const fs::path built = fs::path(ZEMBRIX_BINARY_DIR) / "plugin";
    fs::create_directory(dir.path() / "p");
    for (const char* f : {"Zembrix.so", "ZembrixModels.so"}) fs::copy_file(built / f, dir.path() / "p" / f);
    // The current directory belongs to the whole process. It is restored right after the run and
    // before the first assertion, because a failing ASSERT returns at once and would leave later
    // tests in the temporary directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    Result r = runTool({"--img", "in.exr", "--out", "out.exr", "--plugin", "p/Zembrix.so"}, dir);
    fs::current_path(cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.exr"));
}

TEST(RenderFiles, AnOutputMatteInANewLayerEndsUpInTheExr)
{
    TempDir dir;
    writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::FLOAT, {0, 0, 48, 40}, {0, 0, 48, 40}, ramp);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::FLOAT, {0, 0, 48, 40}, {0, 0, 48, 40},
              rectangle(20, 16, 26, 22));
    // The output matte goes to a layer that the image lacks, so the tool has to add a channel to
    // the file. Blur is off to keep the edge sharp enough for exact comparisons.
    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr", "--set",
                        "output_matte=keyout.mask", "--set", "matte_dilation=2 2", "--set", "matte_blur=0 0"},
                       dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("Running inference for layer 'keyout' on CPU"), std::string::npos) << r.out;

    FileImage out = readFile(dir / "out.exr"), in = readFile(dir / "img.exr");
    EXPECT_EQ(channelNames(out.spec), (std::set<std::string>{"R", "G", "B", "A", "keyout.mask"}));
    const int m = out.channel("keyout.mask");
    ASSERT_GE(m, 0);
    // The matte dilated by a diamond of radius 4 and made binary; 0 past its reach.
    EXPECT_EQ(out.at(22, 18, m), 1.0f);
    // Row 18 lies within the hole's rows, so the diamond's full reach is horizontal here. The hole
    // starts at column 20: column 16 is 4 away and still marked, column 15 is 5 away and clear.
    EXPECT_EQ(out.at(16, 18, m), 1.0f);  // 4 columns left of the hole
    EXPECT_EQ(out.at(15, 18, m), 0.0f);
    EXPECT_EQ(out.at(2, 2, m), 0.0f);
    // The image's own alpha passes through.
    EXPECT_EQ(out.at(2, 2, out.channel("A")), in.at(2, 2, in.channel("A")));
}
