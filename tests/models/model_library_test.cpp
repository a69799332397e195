// The built ZembrixModels.so: its exports, and the networks its getters serve,
// run as the node runs them (autograd off, graph-executor optimisation off).

#include "model_test_support.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace zembrix::models::testing;

// Getters are looked up by suffix in one shared handle; their bytes are checked as they are, then
// loaded as TorchScript modules and run on small synthetic images. Two parameterised fixtures load
// a new network for each test: eight getters give inpainting networks, which take an image and a
// mask, and two give upscalers, which take a patch alone. The expected results come from
// properties such as untouched known pixels, recovered ramps and exact sizes, not from stored
// images. A global environment sets the executor mode before the first test runs.
const char* const kGetters[] = {"AAA", "BBB", "CCC", "DDD", "AA", "BB", "CC", "DD", "2x", "4x"};

// The first caller opens the library and it is not closed again, so the served pointers stay valid
// throughout the run.
void* library() {
    static void* const handle = openLibrary(ZEMBRIX_MODEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Each call parses the archive anew, so the modules returned are separate objects.
torch::jit::Module loadFromLibrary(const std::string& suffix) {
    return loadArchive(bytesOf(serve(findGetter(library(), suffix))));
}

// The node's render conditions.
class NodeConditions : public ::testing::Environment {
public:
    void SetUp() override { torch::jit::setGraphExecutorOptimize(false); }
};
// Registered during static initialisation, hence before the tests run. GoogleTest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kNodeConditions = ::testing::AddGlobalTestEnvironment(new NodeConditions);

at::Tensor inpaint(torch::jit::Module& network, const at::Tensor& image, const at::Tensor& mask) {
    // The guard turns autograd off until the function returns, so each forward call is covered
    // without the tests having to remember it.
    torch::NoGradGuard noGrad;
    return network.forward({image, mask}).toTensor();
}

at::Tensor upscale(torch::jit::Module& network, const at::Tensor& patch) {
    torch::NoGradGuard noGrad;
    return network.forward({patch}).toTensor();
}

// A mask of zeros with the rectangle [y0, y1) x [x0, x1) set to one.
at::Tensor rectangleMask(int64_t height, int64_t width, int64_t y0, int64_t y1, int64_t x0, int64_t x1) {
    at::Tensor mask = torch::zeros({1, 1, height, width});
    // slice returns views, so fill_ writes into mask itself. An empty range such as [0, 0) leaves
    // the mask all zeros.
    mask.slice(2, y0, y1).slice(3, x0, x1).fill_(1.0f);
    return mask;
}

// The single mask channel is broadcast over the image's channels. The result is one-dimensional
// and in a fixed order, so selections made with the same mask can be compared element by element.
at::Tensor holeValues(const at::Tensor& image, const at::Tensor& mask) {
    return image.masked_select(mask.expand_as(image) > 0);
}

at::Tensor knownValues(const at::Tensor& image, const at::Tensor& mask) {
    return image.masked_select(mask.expand_as(image) == 0);
}

// 0.2 + 0.5 x/W + 0.3 y/H, with the same ramp on all three channels.
at::Tensor ramp(int64_t height, int64_t width) {
    const at::Tensor y = torch::arange(height, torch::kFloat).div(height).view({1, 1, height, 1});
    const at::Tensor x = torch::arange(width, torch::kFloat).div(width).view({1, 1, 1, width});
    // expand only repeats a view of one channel; contiguous gives each channel memory of its own.
    // At the centre of a 64 x 64 ramp the value is 0.2 + 0.25 + 0.15 = 0.6.
    return (0.2 + 0.5 * x + 0.3 * y).expand({1, 3, height, width}).contiguous();
}

TEST(ModelLibrary, ExportsTheTenGettersUnderItsSoname) {
    EXPECT_EQ(sonameOf(library()), "ZembrixModels.so");
    for (const char* suffix : kGetters)
        EXPECT_NE(findGetter(library(), suffix), nullptr) << suffix;
    // The embedded bytes are reached only through the getters.
    EXPECT_EQ(dlsym(library(), "zembrix_archive_AAA"), nullptr);
    EXPECT_EQ(dlsym(library(), "zembrix_archive_AAA_size"), nullptr);
}

TEST(ModelLibrary, TheDoubleCarriesTheSameSoname) {
    void* handle = openLibrary(ZEMBRIX_MODEL_DOUBLE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(sonameOf(handle), "ZembrixModels.so");
    // Different handles show that two loaded libraries were compared, not one with itself.
    EXPECT_NE(handle, library());
    dlclose(handle);
}

TEST(ModelLibrary, EveryGetterServesItsOwnStableArchive) {
    // Filled in the order of kGetters, so an index into seen also names the getter in the failure
    // message.
    std::vector<std::string> seen;
    for (const char* suffix : kGetters) {
        SCOPED_TRACE(suffix);
        const Served first = serve(findGetter(library(), suffix));
        const Served again = serve(findGetter(library(), suffix));
        ASSERT_NE(first.bytes, nullptr);
        ASSERT_GT(first.size, 4u);
        EXPECT_EQ(again.bytes, first.bytes);
        EXPECT_EQ(again.size, first.size);
        EXPECT_EQ(bytesOf(first).substr(0, 4), std::string("PK\x03\x04", 4)) << "not a zip-based archive";
        seen.push_back(bytesOf(first));
    }
    // Variants of one family share their parameters but not their settings,
    // so every archive differs from every other.
    for (std::size_t i = 0; i < seen.size(); ++i)
        for (std::size_t j = i + 1; j < seen.size(); ++j)
            EXPECT_NE(seen[i], seen[j]) << kGetters[i] << " and " << kGetters[j];
}

struct InpaintCase {
    const char* getter;
    std::size_t parameterCount;
    const char* lastName;
};

// The three-letter getters carry the longer parameter list and the two-letter ones the shorter;
// within a group the expected constants are the same.
const InpaintCase kInpaintCases[] = {
    {"AAA", 533, "generator.model.34.bias"}, {"BBB", 533, "generator.model.34.bias"},
    {"CCC", 533, "generator.model.34.bias"}, {"DDD", 533, "generator.model.34.bias"},
    {"AA", 281, "generator.model.25.bias"},  {"BB", 281, "generator.model.25.bias"},
    {"CC", 281, "generator.model.25.bias"},  {"DD", 281, "generator.model.25.bias"},
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const InpaintCase& c, std::ostream* out) { *out << c.getter; }

// The network is loaded in SetUp, so each test and getter pair starts from a fresh module and a
// failed load is reported against that test.
class InpaintNetwork : public ::testing::TestWithParam<InpaintCase> {
protected:
    void SetUp() override { network = loadFromLibrary(GetParam().getter); }
    torch::jit::Module network;
};

TEST_P(InpaintNetwork, CarriesTheIntegrityConstantsOfItsFamily) {
    const std::vector<std::string> names = parameterNames(network);
    // Must stop the test on a mismatch, since the lines below index up to 100. Those two names are
    // common to both groups; the count and the last name tell them apart.
    ASSERT_EQ(names.size(), GetParam().parameterCount);
    EXPECT_EQ(names[0], "generator.model.1.ffc.convl2l.weight");
    EXPECT_EQ(names[100], "generator.model.8.conv1.ffc.convl2g.weight");
    EXPECT_EQ(names.back(), GetParam().lastName);
}

TEST_P(InpaintNetwork, ReturnsKnownPixelsBitForBit) {
    // A fixed seed gives the same image on every run, so a failure can be repeated.
    torch::manual_seed(7);
    const at::Tensor image = torch::rand({1, 3, 40, 56});
    at::Tensor mask = rectangleMask(40, 56, 0, 12, 30, 56);  // touches the top and right edges
    mask.slice(2, 20, 33).slice(3, 5, 19).fill_(1.0f);

    const at::Tensor out = inpaint(network, image, mask);
    ASSERT_EQ(out.sizes(), image.sizes());
    ASSERT_EQ(out.scalar_type(), torch::kFloat);
    // Compared without tolerance: even a rounding error in a known pixel fails.
    EXPECT_TRUE(torch::equal(knownValues(out, mask), knownValues(image, mask)));

    // The colour-matching pass: an empty mask reproduces the input exactly.
    EXPECT_TRUE(torch::equal(inpaint(network, image, torch::zeros({1, 1, 40, 56})), image));
}

TEST_P(InpaintNetwork, FillsEachChannelFromTheSurroundingsOnly) {
    at::Tensor image = torch::tensor({0.1f, 0.4f, 0.7f}).view({1, 3, 1, 1}).expand({1, 3, 48, 64}).contiguous();
    const at::Tensor mask = rectangleMask(48, 64, 10, 34, 20, 50);
    // Whatever the hole holds must not leak into the fill.
    image.masked_fill_(mask.expand_as(image) > 0, 7.0f);

    const at::Tensor out = inpaint(network, image, mask);
    for (int64_t channel = 0; channel < 3; ++channel) {
        const float expected = std::array<float, 3>{0.1f, 0.4f, 0.7f}[static_cast<std::size_t>(channel)];
        // slice keeps the channel dimension, so the mask still expands over the result. Checking
        // the minimum and the maximum bounds every pixel of the hole.
        const at::Tensor fill = holeValues(out.slice(1, channel, channel + 1), mask);
        EXPECT_NEAR(fill.min().item<float>(), expected, 1e-5) << "channel " << channel;
        EXPECT_NEAR(fill.max().item<float>(), expected, 1e-5) << "channel " << channel;
    }
}

TEST_P(InpaintNetwork, RecoversALinearRampSmoothly) {
    const at::Tensor image = ramp(64, 64);
    const at::Tensor mask = rectangleMask(64, 64, 24, 40, 20, 44);
    at::Tensor holed = image.clone();
    // The true values are removed from the hole, so the network can only get the ramp from the
    // pixels around it.
    holed.masked_fill_(mask.expand_as(image) > 0, 0.0f);

    const at::Tensor out = inpaint(network, holed, mask);
    const float error = (holeValues(out, mask) - holeValues(image, mask)).abs().max().item<float>();
    // The ramp rises by 0.19 across the hole.
    EXPECT_LT(error, 0.02f);

    // Smooth: no step between neighbouring pixels is much larger than the
    // ramp's own steps (0.5/64 across, 0.3/64 down).
    const at::Tensor filled = out.slice(2, 23, 41).slice(3, 19, 45);
    // The region reaches one known pixel beyond the hole on each side (rows 23 to 40 for a hole of
    // 24 to 39), so the steps across the seam are measured too.
    const float across = (filled.slice(3, 1) - filled.slice(3, 0, -1)).abs().max().item<float>();
    const float down = (filled.slice(2, 1) - filled.slice(2, 0, -1)).abs().max().item<float>();
    EXPECT_LT(across, 2.0f * 0.5f / 64);
    // The ramp's own step down is only 0.3/64, about 0.0047, so this shared limit of about 0.0156
    // allows over three times that.
    EXPECT_LT(down, 2.0f * 0.5f / 64);
}

TEST_P(InpaintNetwork, KeepsNonFinitePixelsFromSpreading) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    at::Tensor image = torch::full({1, 3, 32, 40}, 0.4f);
    const at::Tensor mask = rectangleMask(32, 40, 8, 20, 10, 30);
    // Rows 9 to 11 and columns 12 to 14 lie inside the hole, in all three channels: 27 NaN values,
    // and the infinity below makes 28 that the fill must replace.
    image.slice(2, 9, 12).slice(3, 12, 15).fill_(nan);
    image[0][1][15][20] = inf;
    image[0][2][2][3] = -inf;  // a known pixel
    image[0][0][30][38] = nan;  // a known pixel

    const at::Tensor out = inpaint(network, image, mask);
    const at::Tensor fill = holeValues(out, mask);
    EXPECT_TRUE(torch::isfinite(fill).all().item<bool>());
    // The two bad known pixels must be left out of the fill as well, or it would drift from 0.4.
    EXPECT_LT((fill - 0.4f).abs().max().item<float>(), 1e-5);
    // Known pixels come back as given, non-finite ones included.
    EXPECT_EQ(out[0][2][2][3].item<float>(), -inf);
    EXPECT_TRUE(std::isnan(out[0][0][30][38].item<float>()));
    // Exactly the two known pixels remain non-finite.
    EXPECT_EQ(torch::isfinite(out).logical_not().sum().item<int64_t>(), 2);
}

struct SizeCase {
    const char* name;
    int64_t height, width;
    int64_t y0, y1, x0, x1;  // the hole
};

// The extremes are an empty hole, where nothing may change, and a hole over the whole image, where
// there is no known pixel to fill from.
const SizeCase kSizeCases[] = {
    {"one pixel, a hole", 1, 1, 0, 1, 0, 1},
    {"one pixel, known", 1, 1, 0, 0, 0, 0},
    {"one row", 1, 9, 0, 1, 3, 6},
    {"one column", 7, 1, 5, 7, 0, 1},
    {"odd sides, hole in a corner", 3, 5, 0, 2, 3, 5},
    {"odd sides, hole along an edge", 17, 31, 10, 17, 0, 31},
    {"all hole", 8, 8, 0, 8, 0, 8},
};

TEST_P(InpaintNetwork, CopesWithAnySize) {
    torch::manual_seed(3);
    for (const SizeCase& size : kSizeCases) {
        SCOPED_TRACE(size.name);
        const at::Tensor image = torch::rand({1, 3, size.height, size.width});
        const at::Tensor mask = rectangleMask(size.height, size.width, size.y0, size.y1, size.x0, size.x1);
        const at::Tensor out = inpaint(network, image, mask);
        ASSERT_EQ(out.sizes(), image.sizes());
        EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
        // For the case that is all hole both selections are empty and compare equal, so there the
        // finite check above does the work.
        EXPECT_TRUE(torch::equal(knownValues(out, mask), knownValues(image, mask)));
    }
}

// The getter becomes the last part of the test name, as in
// Variants/InpaintNetwork.CopesWithAnySize/AAA.
INSTANTIATE_TEST_SUITE_P(Variants, InpaintNetwork, ::testing::ValuesIn(kInpaintCases),
                         [](const ::testing::TestParamInfo<InpaintCase>& param) { return param.param.getter; });

TEST(InpaintVariants, FillDifferentlyByTheirSettings) {
    // Off the pyramid's grid: a hole aligned with it can make the levels'
    // differences cancel.
    const at::Tensor image = ramp(32, 32).pow(2.0);
    const at::Tensor mask = rectangleMask(32, 32, 5, 21, 9, 26);
    at::Tensor fills[std::size(kInpaintCases)];
    for (std::size_t i = 0; i < std::size(kInpaintCases); ++i) {
        torch::jit::Module network = loadFromLibrary(kInpaintCases[i].getter);
        fills[i] = inpaint(network, image, mask);
    }
    // Known pixels come back unchanged from every variant, so a difference between two results can
    // only lie in the hole. Pairs from different groups are compared too.
    for (std::size_t i = 0; i < std::size(kInpaintCases); ++i)
        for (std::size_t j = i + 1; j < std::size(kInpaintCases); ++j)
            EXPECT_FALSE(torch::equal(fills[i], fills[j]))
                << kInpaintCases[i].getter << " and " << kInpaintCases[j].getter << " fill alike";
}

struct UpscaleCase {
    const char* getter;
    int64_t factor;
};

void PrintTo(const UpscaleCase& c, std::ostream* out) { *out << c.getter; }

class UpscaleNetwork : public ::testing::TestWithParam<UpscaleCase> {
protected:
    void SetUp() override { network = loadFromLibrary(GetParam().getter); }
    torch::jit::Module network;
};

TEST_P(UpscaleNetwork, EnlargesEveryPatchByItsFactor) {
    const int64_t f = GetParam().factor;
    // Sides of 1 are shorter than the reach of a cubic kernel, so the edge handling is exercised
    // as well. At factor 4, a 5 x 7 patch must give 20 x 28.
    const std::vector<std::vector<int64_t>> sizes = {{1, 1}, {5, 7}, {16, 9}, {8, 8}, {1, 40}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        const at::Tensor out = upscale(network, torch::rand({1, 3, size[0], size[1]}));
        EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, 3, f * size[0], f * size[1]}));
        EXPECT_EQ(out.scalar_type(), torch::kFloat);
    }
}

TEST_P(UpscaleNetwork, InterpolatesSmoothlyOnTheInputGrid) {
    const int64_t f = GetParam().factor;
    const at::Tensor constant = torch::full({1, 3, 6, 10}, 0.35f);
    EXPECT_LT((upscale(network, constant) - 0.35f).abs().max().item<float>(), 1e-6);

    // Away from the edges a cubic kernel follows a linear ramp to within a
    // few hundredths of a step; output pixel j samples the patch at
    // (j + 0.5) / f - 0.5 (pixel centres kept, not corners), so corner
    // alignment or nearest-neighbour sampling would miss by a quarter step
    // or more.
    const int64_t n = 12;
    const float step = 0.05f;
    const at::Tensor columns = torch::arange(n, torch::kFloat).mul(step).view({1, 1, 1, n}).expand({1, 3, 4, n});
    const at::Tensor out = upscale(network, columns.contiguous());
    // The range skips two input pixels at each end, so the kernel reads only real columns: at
    // factor 2 it runs from 4 to 19, which sample positions 1.75 to 9.25.
    for (int64_t j = 2 * f; j < (n - 2) * f; ++j) {
        const float position = (static_cast<float>(j) + 0.5f) / static_cast<float>(f) - 0.5f;
        // At factor 2, column 4 samples position 1.75 and should hold 0.05 * 1.75 = 0.0875, give
        // or take 0.0025. The rows are alike, so one row is enough.
        EXPECT_NEAR(out[0][1][2][j].item<float>(), step * position, 0.05f * step) << "output column " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, UpscaleNetwork, ::testing::Values(UpscaleCase{"2x", 2}, UpscaleCase{"4x", 4}),
                         [](const ::testing::TestParamInfo<UpscaleCase>& param) {
                             return "x" + std::to_string(param.param.factor);
                         });

}  // namespace
