// Colour matching end to end on the committed sample photograph (data/sample), through
// zembrix-render with the stand-in networks, which reproduce their input outside the
// hole: the correction image (color_visualize) and the output with colour matching on and
// off.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "cli/CliSupport.h"
#include "cli/PixelConventions.h"

using namespace clitest;

namespace {

// One flag per pixel of a width x height grid, rows top-down.
struct Grid {
    int width = 0, height = 0;
    std::vector<char> on;
    Grid(int w, int h) : width(w), height(h), on(static_cast<size_t>(w) * static_cast<size_t>(h), 0) {}
    char& operator()(int x, int y)
    {
        return on[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
    char operator()(int x, int y) const
    {
        return on[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};

// Grown by a diamond of radius r (|dx| + |dy| <= r): r cross steps, as the matte dilation.
Grid growDiamond(Grid g, int r)
{
    for (int step = 0; step < r; ++step) {
        Grid n = g;
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x)
                if (!g(x, y) && ((x > 0 && g(x - 1, y)) || (x + 1 < g.width && g(x + 1, y)) || (y > 0 && g(x, y - 1)) ||
                                 (y + 1 < g.height && g(x, y + 1))))
                    n(x, y) = 1;
        g = std::move(n);
    }
    return g;
}

// Grown by a square of half-width r: the reach of a blur of 2r + 1 taps on both axes.
Grid growSquare(const Grid& g, int r)
{
    Grid rows(g.width, g.height), out(g.width, g.height);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            for (int d = std::max(0, x - r); d <= std::min(g.width - 1, x + r) && !rows(x, y); ++d)
                rows(x, y) = g(d, y);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            for (int d = std::max(0, y - r); d <= std::min(g.height - 1, y + r) && !out(x, y); ++d)
                out(x, y) = rows(x, d);
    return out;
}

struct Renders {
    FileImage input, on, off, correction;
    Grid hole{0, 0};
    Grid blackInput{0, 0};                                   // a pixel with a channel of exactly 0
    int regionX = 0, regionR = 0, regionY = 0, regionT = 0;  // file coordinates, top-down, end exclusive
};

// The sample, linearised into a float EXR (so that the outputs are float too), rendered
// with colour matching at its defaults, with it off, and with color_visualize on.
// `lift` replaces every channel value of exactly 0 by it (0: the photograph as it is).
Renders renderSample(const TempDir& dir, float lift)
{
    const std::string sample = std::string(ZEMBRIX_SOURCE_DIR) + "/data/sample/";
    const std::string matteFile = sample + "coffee_spoon_matte.png";
    const FileImage photo = readFile(sample + "coffee.png");
    const int W = photo.spec.width, H = photo.spec.height;
    writeFile(dir / "in.exr", {"R", "G", "B"}, OIIO::TypeDesc::FLOAT, {0, 0, W, H}, {0, 0, W, H},
              [&](int c, int x, int y) {
                  const float v = static_cast<float>(zcli::srgbToLinear(photo.at(x, y, c)));
                  return v == 0.0f ? lift : v;
              });
    const std::pair<const char*, const char*> runs[] = {
        {"on.exr", nullptr}, {"off.exr", "color_matching=false"}, {"correction.exr", "color_visualize=true"}};
    for (const auto& [out, knob] : runs) {
        std::vector<std::string> args{"--img", dir / "in.exr", "--matte", matteFile, "--out", dir / out};
        if (knob) args.insert(args.end(), {"--set", knob});
        const Result r = runTool(args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
    }

    Renders s;
    s.input = readFile(dir / "in.exr");
    s.on = readFile(dir / "on.exr");
    s.off = readFile(dir / "off.exr");
    s.correction = readFile(dir / "correction.exr");
    const FileImage matte = readFile(matteFile);
    s.hole = Grid(W, H);
    s.blackInput = Grid(W, H);
    int x0 = W, x1 = -1, y0 = H, y1 = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (matte.at(x, y, 0) > 0.0f) {
                s.hole(x, y) = 1;
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
            for (int c = 0; c < 3; ++c)
                if (s.input.at(x, y, c) == 0.0f) s.blackInput(x, y) = 1;
        }
    // "Automatic": the matte's content widened by process_bbox_padding (100, 100), clipped.
    s.regionX = std::max(0, x0 - 100);
    s.regionR = std::min(W, x1 + 1 + 100);
    s.regionY = std::max(0, y0 - 100);
    s.regionT = std::min(H, y1 + 1 + 100);
    return s;
}

bool inRegion(const Renders& s, int x, int y)
{
    return x >= s.regionX && x < s.regionR && y >= s.regionY && y < s.regionT;
}

// The keymix matte's reach: the matte dilated by matte_dilation (40, 40), a diamond of
// radius 80, and blurred by matte_blur (20, 20), 51 taps on each axis.
Grid keymixReach(const Renders& s)
{
    return growSquare(growDiamond(s.hole, 80), 25);
}

}  // namespace

TEST(ColourMatchingSample, TheCorrectionIsOneAwayFromTheHoleAndTheOutputChangesOnlyUnderTheKeymixMatte)
{
    TempDir dir;
    const Renders s = renderSample(dir, 0.0f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int W = s.input.spec.width, H = s.input.spec.height;
    ASSERT_EQ(s.correction.spec.nchannels, 3);
    ASSERT_EQ(s.correction.spec.format, OIIO::TypeDesc::FLOAT);

    // The correction's colour size is half the region; its resize reaches 2 pixels, so 3
    // pixels from the hole and from any pixel of the photograph that is exactly black
    // (where R = 0 makes the correction 0), the correction is the plain ratio, which the
    // LogC3 pair, not an exact inverse, keeps within 1e-5 of 1.
    const Grid nearHole = growSquare(s.hole, 3);
    const Grid nearBlack = growSquare(s.blackInput, 3);
    double worst = 0.0;
    long checked = 0, outside = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (!inRegion(s, x, y)) {
                ++outside;
                for (int c = 0; c < 3; ++c) EXPECT_EQ(s.correction.at(x, y, c), 0.0f) << "black outside the region";
                continue;
            }
            if (nearHole(x, y) || nearBlack(x, y)) continue;
            ++checked;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(s.correction.at(x, y, c) - 1.0));
        }
    EXPECT_GT(outside, 0);
    EXPECT_GT(checked, 80000);
    EXPECT_LE(worst, 1e-5);

    // The output differs from the colour-matching-off render only under the keymix matte.
    const Grid reach = keymixReach(s);
    long differing = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const bool differs = s.on.at(x, y, c) != s.off.at(x, y, c);
                if (!reach(x, y) || !inRegion(s, x, y)) {
                    EXPECT_FALSE(differs) << x << ", " << y << " channel " << c;
                    if (differs) return;
                }
                differing += differs;
            }
    EXPECT_GT(differing, 0);

    // Inside the hole the correction is not 1 here. The node makes the correction 0
    // where the input is exactly 0 (the low-value protection takes R = 0 as the
    // reproduction, and 0 / 0 becomes 0); the photograph has such pixels right at the
    // spoon's edge, and the harmonic fill carries their zeros into the hole. The test
    // below shows that they are the whole cause; this pins the specified behaviour.
    long blackAtEdge = 0;
    double lowest = 1.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            blackAtEdge += nearHole(x, y) && s.blackInput(x, y);
            if (s.hole(x, y))
                for (int c = 0; c < 3; ++c) lowest = std::min(lowest, static_cast<double>(s.correction.at(x, y, c)));
        }
    EXPECT_GT(blackAtEdge, 0);
    EXPECT_LT(lowest, 0.9);
}

TEST(ColourMatchingSample, WithoutExactlyBlackPixelsTheStandInsCorrectionIsOneEverywhere)
{
    // The photograph with every channel value of exactly 0 lifted to 1e-4: the stand-in
    // reproduces the whole picture, inside the hole too, so the correction is 1 within
    // 1e-5 in the whole region, hole included, and colour matching changes the output by
    // no more than that.
    TempDir dir;
    const Renders s = renderSample(dir, 1e-4f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int W = s.input.spec.width, H = s.input.spec.height;
    double worstCorrection = 0.0, worstChange = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                if (inRegion(s, x, y))
                    worstCorrection = std::max(worstCorrection, std::abs(s.correction.at(x, y, c) - 1.0));
                worstChange =
                    std::max(worstChange, static_cast<double>(std::abs(s.on.at(x, y, c) - s.off.at(x, y, c))));
            }
    EXPECT_LE(worstCorrection, 1e-5);
    EXPECT_LE(worstChange, 1e-5);
}

namespace {

// Mean absolute step between horizontal neighbours of `img` that both lie where `where` is
// set: the texture of that area.
double texture(const FileImage& img, const Grid& where)
{
    double sum = 0;
    long n = 0;
    for (int y = 0; y < where.height; ++y)
        for (int x = 0; x + 1 < where.width; ++x)
            if (where(x, y) && where(x + 1, y)) {
                for (int c = 0; c < 3; ++c) sum += std::fabs(img.at(x + 1, y, c) - img.at(x, y, c));
                ++n;
            }
    return sum / std::max(1L, n);
}

}  // namespace

TEST(InpaintedSample, OutsideTheKeymixMatteTheInputPassesAndTheSpoonIsGone)
{
    TempDir dir;
    const Renders s = renderSample(dir, 0.0f);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Grid reach = keymixReach(s);
    const int W = s.input.spec.width, H = s.input.spec.height;
    long outside = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (!reach(x, y)) {
                ++outside;
                for (int c = 0; c < 3; ++c) ASSERT_EQ(s.on.at(x, y, c), s.input.at(x, y, c)) << x << "," << y;
            }
    EXPECT_GT(outside, W * H / 2);

    // The spoon's edges and highlights are gone: well inside the hole the picture is now a
    // smooth fill, and it differs from the spoon that was there.
    Grid notHole(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) notHole(x, y) = !s.hole(x, y);
    const Grid nearOutside = growDiamond(notHole, 3);
    Grid inner(W, H);
    double change = 0;
    long n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (!nearOutside(x, y)) {
                inner(x, y) = 1;
                for (int c = 0; c < 3; ++c) change += std::fabs(s.on.at(x, y, c) - s.input.at(x, y, c));
                ++n;
            }
    ASSERT_GT(n, 1000);
    EXPECT_GT(change / (3.0 * n), 0.05);
    const double before = texture(s.input, inner), after = texture(s.on, inner);
    EXPECT_LT(after, 0.25 * before) << "texture before " << before << ", after " << after;
}
