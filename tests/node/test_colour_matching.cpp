// Colour matching: the colour network stage and the colour algorithm stage called directly
// with a hand-built main pass and a settings struct, then the main pass run up to them
// through the real earlier stages, and whole renders of the loaded plug-in through the host.
#include <c10/core/GradMode.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <iostream>
#include <memory>
#include <memory_resource>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "fill/dirichlet.h"
#include "render/ColourCorrection.h"
#include "render/ColourMatching.h"
#include "support/CountingResource.h"
#include "support/FillLog.h"
#include "render/Frame.h"
#include "render/Inference.h"
#include "render/LogC3.h"
#include "render/MainPass.h"
#include "render/MatteOps.h"
#include "render/Region.h"
#include "render/Resize.h"
#include "render/ReturnToRegion.h"
#include "support/RenderTest.h"
#include "support/StageTest.h"
#include "support/TestNetworks.h"

using namespace DD::Image;

// The main pass's phases up to colour matching, as the stages called here fill them.
struct Pass {
    // The hand-built passes set a few of these fields and leave the rest default-constructed, so
    // an undefined tensor in a Pass shows that no stage has written it. Several tests rely on this
    // to see that a stage stopped early.
    zembrix::PassEntry entry;
    zembrix::Frame frame;
    // narrowToRegion takes this by std::move, so its contents must not be read again once
    // runMainPassToNetworkInputs has got past that stage.
    zembrix::AlignedMatte aligned;
    zembrix::Crop crop;
    zembrix::CroppedMatte cropped;
    zembrix::ColourPass colour;
    zembrix::NetworkInput input;
    // returnToRegion takes this by std::move as well. A test that wants to look at the network's
    // answer has to do so before that stage runs, as the bit-for-bit copy test does by stopping
    // after the network.
    zembrix::NetworkOutput answer;
    zembrix::RegionResult region;
};

namespace {

// These texts are compared in full with the errors the host receives, so rewording a message in a
// stage means changing it here too. The out-of-memory suffix is left out because it is added for
// one kind of failure.
const char* const kNetworkMessage = "Error in the color matching neural network process";
const char* const kAlgorithmMessage = "Error processing the color matching algorithm";

// The harmonic fill of a [1, 3, h, w] correction inside a [1, 1, h, w] mask of 0 and 1,
// straight through dirichlet::Fill: what the algorithm stage's fill must give.
at::Tensor referenceFill(const at::Tensor& correction, const at::Tensor& mask)
{
    const int64_t h = correction.size(2), w = correction.size(3);
    // The fill writes through a raw pointer, so the clone keeps the caller's correction intact for
    // later comparisons. contiguous() packs the rows, without which the pointer offsets below
    // would land on the wrong elements.
    at::Tensor out = correction.contiguous().clone();
    at::Tensor m = mask.contiguous();
    // Width goes before height here, the reverse of the tensor's own order. The coordinates are
    // found once from the mask and serve the three channels, since the mask has a single channel.
    const dirichlet::Fill::Coords coords =
        dirichlet::Fill::findCoords<float>(m.data_ptr<float>(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1);
    dirichlet::Fill fill(coords, static_cast<uint32_t>(w), static_cast<uint32_t>(h), false);
    // Channel k starts k * h * w floats into the packed tensor: at 16 x 10 the offsets are 0, 160
    // and 320. The fill works in place, so pixels it does not touch keep the correction copied
    // above.
    for (int k = 0; k < 3; ++k) fill(out.data_ptr<float>() + k * h * w, 1);
    return out;
}

// Whether two tensors agree to within `tol` everywhere, with a note of the worst place.
::testing::AssertionResult near(const at::Tensor& got, const at::Tensor& want, double tol)
{
    // The sizes are compared first because the subtraction below broadcasts: a [1, 3, 1, 1] tensor
    // against a [1, 3, h, w] one would otherwise be accepted without a word.
    if (got.sizes() != want.sizes())
        return ::testing::AssertionFailure() << "sizes " << got.sizes() << " and " << want.sizes();
    const double worst = (got - want).abs().max().item<double>();
    // Written as a negated <= so that a NaN difference fails: NaN > tol would be false and would
    // let it pass. With a tol of 0 the tensors must agree in value exactly.
    if (!(worst <= tol)) return ::testing::AssertionFailure() << "largest difference " << worst << " above " << tol;
    return ::testing::AssertionSuccess();
}

using ztest::CountingResource;

// The harmonic fill, failing at the second channel, and counting its life.
struct FailingFillRecord {
    // The counts live outside the fill object because the stage destroys that object before the
    // test gets to read them. Equal numbers in both fields mean that nothing was leaked.
    int built = 0;
    int destroyed = 0;
};

// Wraps a real fill, so the first channel is truly filled before the second one throws. The stage
// is thus interrupted with work half done and its buffers and fill object still held.
class FailingFill final : public zembrix::ChannelFill {
public:
    FailingFill(FailingFillRecord& record, std::unique_ptr<zembrix::ChannelFill> inner)
        : record_(record), inner_(std::move(inner))
    {
        ++record_.built;
    }
    ~FailingFill() override { ++record_.destroyed; }
    void fill(float* channel) override
    {
        // The counter goes up before the test, so call 1 fills channel 0 and call 2 throws without
        // touching channel 1. The exception's text is what the test expects to find in the printed
        // output.
        if (++calls_ == 2) throw std::runtime_error("the fill of channel 1 fails");
        inner_->fill(channel);
    }

private:
    // A reference, so the record has to outlive the fill; the test declares it ahead of the
    // factory and the pass that use it.
    FailingFillRecord& record_;
    std::unique_ptr<zembrix::ChannelFill> inner_;
    int calls_ = 0;
};

class ColourMatchingTest : public ztest::StageTest {
protected:
    // The fixture is built anew for each test, so seeding here gives a test the same random
    // tensors whether it runs alone or after others.
    ColourMatchingTest() { torch::manual_seed(9); }


    // A pass for the network stage: the encoded copy and the zero mask of the padded size.
    static Pass networkPass(const at::Tensor& colorImage, int processWidth, int processHeight, bool padded,
                                float scale, int regionWidth, int regionHeight)
    {
        Pass p;
        p.colour.color_image = colorImage;
        // One channel at the height and width of the encoded copy, padding included. The process
        // size would be too small for a padded image, because the network gets image and mask
        // together before anything is cut.
        p.colour.zero_mask = at::zeros({1, 1, colorImage.size(2), colorImage.size(3)});
        // The process and region sizes are taken as given and not derived from the tensor, which
        // lets a test pass sizes that disagree with it and so find out whether the stage uses
        // them.
        p.input.process_width = processWidth;
        p.input.process_height = processHeight;
        p.input.padded = padded;
        p.crop.scale = scale;
        p.crop.region_width = regionWidth;
        p.crop.region_height = regionHeight;
        return p;
    }

    // A pass for the algorithm stage: region-sized input copy, reproduction, matte copy and
    // result; the colour scale is the knob's, which the stage reads.
    Pass algorithmPass(const at::Tensor& real, const at::Tensor& reproduction, const at::Tensor& matte,
                           double colorScale, const at::Tensor& result = at::Tensor())
    {
        Pass p;
        p.colour.tensor_image_real_color = real;
        p.colour.result_color = reproduction;
        p.colour.color_mask_src = matte;
        // The default result lies between 0.5 and 1.5. Being away from 0 matters: a zero pixel
        // stays zero under any finite correction and would hide a wrong one.
        p.region.result = result.defined() ? result : at::rand(real.sizes()) + 0.5;
        // This writes the fixture's settings, not the pass, which is why the helper is not static.
        // Building a second pass with another scale therefore changes what the stage reads for the
        // first one too.
        settings.color_process_scale = static_cast<float>(colorScale);
        // The tensors are [1, 3, height, width], so size(3) is the width. The stage takes its
        // sizes from the crop, and a test may overwrite them afterwards to make them differ from
        // the tensors.
        p.crop.region_width = static_cast<int>(real.size(3));
        p.crop.region_height = static_cast<int>(real.size(2));
        return p;
    }

    // A real image in (0.1, 1.1) and a reproduction of it with a smooth drift, so that
    // no protection acts.
    static void drifted(int width, int height, at::Tensor& real, at::Tensor& reproduction)
    {
        // With R at least 0.1, P lies between 0.8 R and 0.8 R + 0.01, so R / P stays between about
        // 1.1 and 1.25, under the outlier threshold of 2. P is at least 0.08, far above the low
        // threshold of 0.001.
        real = at::rand({1, 3, height, width}) + 0.1;
        reproduction = real * 0.8 + 0.01 * at::rand({1, 3, height, width});
    }

    // The correction without protections acting: R / P.
    static at::Tensor plainCorrection(const Pass& p)
    {
        // Holds only for inputs on which no protection acts and P has no zero. The tests mostly
        // call it after the stage has run, so it also depends on the stage leaving both tensors as
        // they were.
        return p.colour.tensor_image_real_color / p.colour.result_color;
    }

    // Runs the stage with stdout captured and reports whether it was done. GoogleTest allows one
    // stdout capture at a time, so a test must not hold its own around this call; tests that check
    // for the Failed outcome itself call the stage directly.
    bool algorithm(Pass& p, std::string* out = nullptr, const zembrix::FillResources* resources = nullptr)
    {
        ::testing::internal::CaptureStdout();
        const bool ok =
            done(resources
                     ? zembrix::runColourAlgorithm(settings, ctx(), p.entry, p.crop, p.colour, p.region, *resources)
                     : zembrix::runColourAlgorithm(settings, ctx(), p.entry, p.crop, p.colour, p.region));
        // The capture is ended before returning, whatever the outcome, so that a failing assertion
        // in the test can print normally. The text is dropped when the caller passes no string.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return ok;
    }

    // The counterpart of algorithm() for the network stage, with the same capture rule. It reads
    // the network from the fixture's slot at the time of the call, so a test can swap networks
    // between two passes.
    bool network(Pass& p, std::string* out = nullptr)
    {
        ::testing::internal::CaptureStdout();
        const bool ok = done(zembrix::runColourNetwork(settings, ctx(), p.entry, p.crop, p.input, p.colour));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return ok;
    }
};

// What the network stage makes of the network's answer at scale 1 without padding.
at::Tensor decodedWithFallback(const at::Tensor& answer, const at::Tensor& encoded)
{
    // The clamp comes before the decoding, so an answer of 1.5 becomes 1 and decodes to about
    // 55.08, while -0.2 becomes 0 and decodes to about -0.0173.
    const at::Tensor decoded = zembrix::decodeLogC3(at::clamp(answer, 0, 1));
    // The test is on the decoded value, yet the replacement is the encoded input as it came,
    // unclamped: in the -0.2 case above the result is -0.2 itself.
    return at::where(decoded < 0, encoded, decoded);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Colour matching off

TEST_F(ColourMatchingTest, OffNeitherStageRunsAndTheResultStaysAsItIs)
{
    settings.color_matching = false;
    // Debug output is switched on so that the empty-output check below means something: a stage
    // that got as far as its debug lines would print them.
    settings.debug = true;
    // A network that throws turns an unwanted call into a host error and a failed stage, which the
    // checks below would catch.
    networks.model_inpaint = ztest::failingNetwork("the colour pass must not run");
    Pass p;
    // The colour tensors are left undefined on purpose. A stage that looked at them before
    // checking the setting would fail here.
    p.region.result = at::rand({1, 3, 6, 9});
    const at::Tensor before = p.region.result.clone();
    // The address is kept as well as the values, since a stage that replaced the result with an
    // identical copy would pass the comparison of values alone.
    const void* storage = p.region.result.data_ptr();
    std::string out1, out2;
    EXPECT_TRUE(network(p, &out1));
    EXPECT_TRUE(algorithm(p, &out2));
    EXPECT_EQ(out1 + out2, "");
    EXPECT_TRUE(at::equal(p.region.result, before));
    EXPECT_EQ(p.region.result.data_ptr(), storage);
    EXPECT_FALSE(p.region.tensor_regionfill.defined());
    EXPECT_FALSE(p.colour.result_color.defined());
    EXPECT_FALSE(host.hasError());
}

// ---------------------------------------------------------------------------------------
// The colour network stage

TEST_F(ColourMatchingTest, AtScale1WithoutPaddingNothingIsCutOrResized)
{
    // This network keeps the image and mask it was given as attributes of the module, which is how
    // the test can look at the stage's call after it has returned.
    networks.model_inpaint = ztest::recordingInpaint();
    // Doubling the random values gives linear light up to 2, so the encoded image also covers
    // values above 1 in linear light.
    at::Tensor encoded = zembrix::encodeLogC3(at::rand({1, 3, 8, 16}) * 2);
    encoded[0][0][0][0] = 1.5f;   // clamped to 1 by the stage, decoded to about 55
    encoded[0][1][0][0] = -0.2f;  // clamped to 0, decoded below 0: the encoded value stands in
    // Process and region sizes that differ from the tensors': at scale 1 and unpadded the
    // stage must not use them.
    Pass p = networkPass(encoded, 5, 3, false, 1.0f, 20, 10);
    std::string out;
    ASSERT_TRUE(network(p, &out));
    EXPECT_EQ(out, "") << "the colour network stage prints nothing";

    const at::Tensor seenImage = networks.model_inpaint.attr("image").toTensor();
    const at::Tensor seenMask = networks.model_inpaint.attr("mask").toTensor();
    // The recorded image still holds the 1.5 and the -0.2 set above, so the clamp acts on the
    // network's answer and not on what the network is fed.
    EXPECT_TRUE(at::equal(seenImage, encoded));
    EXPECT_TRUE(at::equal(seenMask, at::zeros({1, 1, 8, 16})));

    ASSERT_EQ(p.colour.result_color.sizes(), (std::vector<int64_t>{1, 3, 8, 16}));
    EXPECT_TRUE(at::equal(p.colour.result_color, decodedWithFallback(encoded, encoded)));
    EXPECT_NEAR(p.colour.result_color[0][0][0][0].item<float>(), 55.0801f, 1e-3);
    // Compared exactly, because a replaced element is copied from the encoded image and goes
    // through no arithmetic, unlike the decoded 55.08 above it.
    EXPECT_EQ(p.colour.result_color[0][1][0][0].item<float>(), -0.2f);
    EXPECT_TRUE(at::equal(p.colour.color_image, encoded));
    EXPECT_TRUE(p.colour.result_color.device().is_cpu());
    EXPECT_TRUE(p.colour.color_image.device().is_cpu());
}

// Scale 1 with padding separates the cut from the resize: the 16 x 8 tensors must come back as 13
// x 6 with their values untouched.
TEST_F(ColourMatchingTest, WhenPaddedBothAreCutBackToTheProcessSize)
{
    networks.model_inpaint = ztest::identityInpaint();
    const at::Tensor encoded = zembrix::encodeLogC3(at::rand({1, 3, 8, 16}));
    Pass p = networkPass(encoded, 13, 6, true, 1.0f, 13, 6);
    ASSERT_TRUE(network(p));
    // The cut starts at column 0 and row 0 because the padding sits at the right and bottom.
    // Clamping, decoding and the fallback work element by element, so cutting before or after them
    // gives the same values, and the expectation can be built from the cut image.
    const at::Tensor cut = encoded.narrow(3, 0, 13).narrow(2, 0, 6);
    ASSERT_EQ(p.colour.result_color.sizes(), (std::vector<int64_t>{1, 3, 6, 13}));
    EXPECT_TRUE(at::equal(p.colour.result_color, decodedWithFallback(cut, cut)));
    EXPECT_TRUE(at::equal(p.colour.color_image, cut));
}

TEST_F(ColourMatchingTest, BelowScale1BothAreResizedToTheRegion)
{
    // An answer that differs from the input makes sure the two outputs cannot be mixed up: the
    // reproduction comes from image * 0.9, the colour image from the encoded input.
    networks.model_inpaint = ztest::scriptModule("def forward(self, image, mask):\n    return image * 0.9\n");
    const at::Tensor encoded = zembrix::encodeLogC3(at::rand({1, 3, 8, 8}));
    Pass p = networkPass(encoded, 5, 3, true, 0.5f, 10, 6);
    ASSERT_TRUE(network(p));

    // Here the order shows in the numbers. The answer is clamped and decoded first, then cut from
    // 8 x 8 to 5 x 3, then resized to 10 x 6; interpolating in LogC3 and decoding afterwards would
    // give other values, and the comparison is exact.
    at::Tensor decoded = zembrix::decodeLogC3(at::clamp(encoded * 0.9, 0, 1)).narrow(3, 0, 5).narrow(2, 0, 3);
    decoded = zembrix::resizeBilinear(decoded, 6, 10);
    // The encoded image is resized in its encoded form. It is needed at region size because the
    // fallback is chosen after the resize, element against element.
    const at::Tensor image = zembrix::resizeBilinear(encoded.narrow(3, 0, 5).narrow(2, 0, 3), 6, 10);
    ASSERT_EQ(p.colour.result_color.sizes(), (std::vector<int64_t>{1, 3, 6, 10}));
    EXPECT_TRUE(at::equal(p.colour.result_color, at::where(decoded < 0, image, decoded)));
    EXPECT_TRUE(at::equal(p.colour.color_image, image));
}

TEST_F(ColourMatchingTest, ANegativeDecodedReproductionTakesTheEncodedInput)
{
    // An answer of 0 decodes to about -0.0173 everywhere: every element takes the encoded
    // copy, not the linear one.
    networks.model_inpaint = ztest::scriptModule("def forward(self, image, mask):\n    return image * 0.0\n");
    const at::Tensor encoded = zembrix::encodeLogC3(at::rand({1, 3, 8, 8}));
    Pass p = networkPass(encoded, 8, 8, false, 1.0f, 8, 8);
    ASSERT_TRUE(network(p));
    EXPECT_TRUE(at::equal(p.colour.result_color, encoded));

    // A partial drop: answers below the linear branch's offset 0.092809 decode below 0.
    networks.model_inpaint = ztest::scriptModule("def forward(self, image, mask):\n    return image - 0.3\n");
    // A fresh pass, because the first run has already written its result into p.
    Pass q = networkPass(encoded, 8, 8, false, 1.0f, 8, 8);
    ASSERT_TRUE(network(q));
    const at::Tensor answer = encoded - 0.3;
    // Subtracting 0.3 drops the encoded values below about 0.3928 under the offset, so they decode
    // to less than 0, while brighter pixels keep a positive value.
    const at::Tensor low = zembrix::decodeLogC3(at::clamp(answer, 0, 1)) < 0;
    // These two guards make sure the random image has elements on both sides. If one group were
    // empty, masked_select would compare two empty tensors and pass without testing anything.
    ASSERT_GT(low.sum().item<int64_t>(), 0);
    ASSERT_LT(low.sum().item<int64_t>(), low.numel());
    EXPECT_TRUE(at::equal(q.colour.result_color.masked_select(low), encoded.masked_select(low)));
    EXPECT_TRUE(at::equal(q.colour.result_color.masked_select(~low),
                          zembrix::decodeLogC3(at::clamp(answer, 0, 1)).masked_select(~low)));
}

TEST_F(ColourMatchingTest, ANetworkFailureEndsTheStageWithItsMessage)
{
    // Only the out-of-memory text earns the longer error. The other cases share the plain message,
    // whether the network throws, returns the wrong type or is not there.
    struct Case {
        const char* name;
        torch::jit::Module network;
        std::string error;
    };
    const Case cases[] = {
        {"the device runs out of memory", ztest::failingNetwork("CUDA out of memory. Tried to allocate 2.00 GiB"),
         std::string(kNetworkMessage) + " (out of GPU memory)"},
        {"the network raises", ztest::failingNetwork("broken"), kNetworkMessage},
        {"the answer is no tensor", ztest::scriptModule("def forward(self, image, mask):\n    return 1\n"),
         kNetworkMessage},
        {"the slot holds no network", torch::jit::Module(), kNetworkMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one host, so an error left over from the case before would break the
        // exact comparison of the list below.
        host.errors.clear();
        networks.model_inpaint = c.network;
        const at::Tensor encoded = zembrix::encodeLogC3(at::rand({1, 3, 8, 8}));
        Pass p = networkPass(encoded, 8, 8, false, 1.0f, 8, 8);
        ::testing::internal::CaptureStdout();
        // Called directly and not through network(), so that the outcome is compared with Failed
        // itself and not merely with not being done.
        EXPECT_EQ(zembrix::runColourNetwork(settings, ctx(), p.entry, p.crop, p.input, p.colour),
                  zembrix::StageOutcome::Failed);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(host.errors, (std::vector<std::string>{c.error}));
        // The printed line keeps the plain message; the exception's text follows.
        EXPECT_EQ(out.rfind(std::string(kNetworkMessage) + "\n", 0), 0u) << out;
        // The message and its newline account for one character more than the message. Exceeding
        // it by more than 2 asks for at least two further characters, such as a short text and its
        // newline.
        EXPECT_GT(out.size(), std::string(kNetworkMessage).size() + 2) << out;
        // A failed stage leaves no partial result: the reproduction is still undefined and the
        // encoded copy is neither cut nor resized.
        EXPECT_FALSE(p.colour.result_color.defined());
        EXPECT_TRUE(at::equal(p.colour.color_image, encoded));
    }
}

// ---------------------------------------------------------------------------------------
// The colour algorithm stage

TEST_F(ColourMatchingTest, AtColourScale1TheFillRunsAtRegionSizeAndTheResultIsMultipliedInPlace)
{
    settings.debug = true;
    at::Tensor real, reproduction;
    drifted(16, 10, real, reproduction);
    at::Tensor matte = at::zeros({1, 1, 10, 16});
    // The narrowed view shares the matte's storage, so fill_ writes into the matte: rows 3 to 6
    // and columns 5 to 10 become the hole, clear of the border, so it has known pixels on its four
    // sides.
    matte.narrow(2, 3, 4).narrow(3, 5, 6).fill_(1.0f);
    Pass p = algorithmPass(real, reproduction, matte, 1.0);
    // A clone is needed here since the stage multiplies the result in place; a plain tensor copy
    // would share the storage and change along with it.
    const at::Tensor before = p.region.result.clone();
    const void* storage = p.region.result.data_ptr();
    const at::Tensor realBefore = real.clone();

    std::string out;
    ASSERT_TRUE(algorithm(p, &out));
    // With debug on, a resize to a smaller colour size would announce itself, so the missing line
    // shows that scale 1 skips that step.
    EXPECT_EQ(out.find("color downsize to"), std::string::npos) << out;

    // The matte is made binary with > 0 before the fill. The correction is computed here at region
    // size with the same division as in the stage, which is why exact equality can be asked for.
    const at::Tensor expected = referenceFill(plainCorrection(p), (matte > 0).to(at::kFloat));
    ASSERT_EQ(p.region.tensor_regionfill.sizes(), (std::vector<int64_t>{1, 3, 10, 16}));
    EXPECT_TRUE(at::equal(p.region.tensor_regionfill, expected)) << "the final resize to the region changes nothing";
    EXPECT_TRUE(near(p.region.result, before * p.region.tensor_regionfill, 0.0));
    EXPECT_EQ(p.region.result.data_ptr(), storage) << "multiplied in place";
    EXPECT_TRUE(at::equal(p.colour.tensor_image_real_color, realBefore)) << "the real copy is only read";
    EXPECT_FALSE(p.region.tensor_regionfill.requires_grad());
    EXPECT_TRUE(p.region.tensor_regionfill.device().is_cpu());
    EXPECT_FALSE(host.hasError());
}

TEST_F(ColourMatchingTest, AtColourScaleHalfTheCorrectionAndTheMatteAreResizedAndTheLinesPrinted)
{
    settings.debug = true;
    at::Tensor real, reproduction;
    drifted(16, 10, real, reproduction);
    at::Tensor matte = at::zeros({1, 1, 10, 16});
    matte.narrow(2, 3, 4).narrow(3, 6, 4).fill_(1.0f);
    Pass p = algorithmPass(real, reproduction, matte, 0.5);
    std::string out;
    ASSERT_TRUE(algorithm(p, &out));

    // regex_match has to match the whole output, so an extra line, a missing one or a changed
    // order fails. At scale 0.5 the 16 x 10 region becomes 8 x 5, and the line gives the height
    // first.
    const std::regex lines(
        "tensor_image_real_color sizes: \\[1, 3, 10, 16\\]\n"
        "result_color sizes: \\[1, 3, 10, 16\\]\n"
        "color downsize to: 0.5, reformat_height: 5, reformat_width: 8\n" +
        std::string(ztest::kFillLogLines));
    EXPECT_TRUE(std::regex_match(out, lines)) << out;

    // The division is done at region size and the quotient is resized. Resizing both images first
    // and dividing afterwards would give a different correction.
    const at::Tensor small = zembrix::resizeBilinear(plainCorrection(p), 5, 8);
    // The threshold comes after the resize, so a small pixel with the slightest share of the matte
    // counts as part of the hole. The filled correction is then enlarged back to 16 x 10.
    const at::Tensor smallMask = (zembrix::resizeBilinear(matte, 5, 8) > 0).to(at::kFloat);
    const at::Tensor expected = zembrix::resizeBilinear(referenceFill(small, smallMask), 10, 16);
    ASSERT_EQ(p.region.tensor_regionfill.sizes(), (std::vector<int64_t>{1, 3, 10, 16}));
    EXPECT_TRUE(near(p.region.tensor_regionfill, expected, 1e-6));
}

TEST_F(ColourMatchingTest, AColourProcessScaleBelow02IsComputedWith02AndAbove1With1)
{
    settings.debug = true;
    struct Case {
        float knob;
        const char* line;  // empty: no colour-size line
        int64_t width, height;
    };
    // From 20 x 15, a scale of 0.2 gives 4 x 3 and 0.3 gives 6 x 4, as 4.5 is cut to 4. The knob
    // 0.05 must give the same line as 0.2, and 3 must behave like 1 with no resize.
    const Case cases[] = {
        {0.05f, "color downsize to: 0.2, reformat_height: 3, reformat_width: 4\n", 4, 3},
        {0.2f, "color downsize to: 0.2, reformat_height: 3, reformat_width: 4\n", 4, 3},
        {0.3f, "color downsize to: 0.3, reformat_height: 4, reformat_width: 6\n", 6, 4},
        {1.0f, "", 20, 15},
        {3.0f, "", 20, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        at::Tensor real, reproduction;
        drifted(20, 15, real, reproduction);
        at::Tensor matte = at::zeros({1, 1, 15, 20});
        matte.narrow(2, 5, 5).narrow(3, 7, 6).fill_(1.0f);
        Pass p = algorithmPass(real, reproduction, matte, c.knob);
        std::string out;
        ASSERT_TRUE(algorithm(p, &out));
        // Looks at the first character of the string: an empty line marks the cases that keep the
        // region's size, where the downsize line must be absent.
        if (*c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("color downsize"), std::string::npos) << out;
        const at::Tensor correction =
            *c.line ? zembrix::resizeBilinear(plainCorrection(p), c.height, c.width) : plainCorrection(p);
        const at::Tensor mask = *c.line ? zembrix::resizeBilinear(matte, c.height, c.width) : matte;
        const at::Tensor expected =
            zembrix::resizeBilinear(referenceFill(correction, (mask > 0).to(at::kFloat)), 15, 20);
        EXPECT_TRUE(near(p.region.tensor_regionfill, expected, 1e-6));
    }
}

TEST_F(ColourMatchingTest, AColourSizeWithASideOf0FailsTheStage)
{
    // The pairs are height, then width. At 0.2 a side of 3 or 4 comes to 0.6 or 0.8, which is cut
    // to 0; the three cases lose both sides, the width alone and the height alone.
    for (const std::vector<int64_t>& region :
         {std::vector<int64_t>{3, 4}, std::vector<int64_t>{30, 4}, std::vector<int64_t>{3, 40}}) {
        SCOPED_TRACE(std::to_string(region[1]) + "x" + std::to_string(region[0]));
        host.errors.clear();
        at::Tensor real, reproduction;
        drifted(static_cast<int>(region[1]), static_cast<int>(region[0]), real, reproduction);
        Pass p = algorithmPass(real, reproduction, at::ones({1, 1, region[0], region[1]}), 0.2);
        const at::Tensor before = p.region.result.clone();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(zembrix::runColourAlgorithm(settings, ctx(), p.entry, p.crop, p.colour, p.region),
                  zembrix::StageOutcome::Failed);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(host.errors, (std::vector<std::string>{kAlgorithmMessage}));
        EXPECT_EQ(out.rfind(std::string(kAlgorithmMessage) + "\n", 0), 0u) << out;
        // The result must be unchanged after a failure, so the stage may multiply it only once the
        // correction is complete.
        EXPECT_TRUE(at::equal(p.region.result, before));
        EXPECT_FALSE(p.region.tensor_regionfill.defined());
    }
}

TEST_F(ColourMatchingTest, AColourSizeWhose3NExceedsA32BitIntegerFailsTheStage)
{
    // The sizes the stage reads are the region's; the tensors can stay small, since the
    // stage refuses the size before it makes anything of it.
    at::Tensor real, reproduction;
    drifted(4, 4, real, reproduction);
    Pass p = algorithmPass(real, reproduction, at::ones({1, 1, 4, 4}), 1.0);
    // 3 * 16384 * 43691 is 2,147,500,032, just above the 32-bit limit of 2,147,483,647. One row
    // fewer gives 2,147,450,880, which would still fit, so this is the smallest height that fails
    // at this width.
    p.crop.region_width = 16384;
    p.crop.region_height = 43691;
    const at::Tensor before = p.region.result.clone();
    std::string out;
    EXPECT_FALSE(algorithm(p, &out));
    EXPECT_EQ(host.errors, (std::vector<std::string>{kAlgorithmMessage}));
    // The stage's message alone would not tell why it failed. Finding "32-bit" in the printed text
    // shows that the size check stopped it and not some later error on the mismatched tensors.
    EXPECT_NE(out.find("32-bit"), std::string::npos) << out;
    EXPECT_TRUE(at::equal(p.region.result, before));
    EXPECT_FALSE(p.region.tensor_regionfill.defined());
}

TEST_F(ColourMatchingTest, AColourSizeOfAtMostTwoRowsOrColumnsFillsNothing)
{
    struct Case {
        int width, height;
        double c;
    };
    // The first three are thin already at scale 1; the last two become so at 0.5, where 16 x 5
    // shrinks to 8 x 2 and 5 x 16 to 2 x 8. With two rows or columns there is no interior pixel
    // for a fill to solve.
    for (const Case& c : {Case{16, 2, 1.0}, Case{2, 9, 1.0}, Case{1, 7, 1.0}, Case{16, 5, 0.5}, Case{5, 16, 0.5}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.c));
        at::Tensor real, reproduction;
        drifted(c.width, c.height, real, reproduction);
        // The mask covers the whole region, so an unchanged correction is due to the size and not
        // to an empty hole.
        Pass p = algorithmPass(real, reproduction, at::ones({1, 1, c.height, c.width}), c.c);
        ASSERT_TRUE(algorithm(p));
        const zembrix::ColourSize size = zembrix::colourSize(c.width, c.height, c.c);
        // Guards the table itself: should colourSize come to round differently, a case that is no
        // longer thin is reported here instead of as a wrong fill.
        ASSERT_TRUE(size.width <= 2 || size.height <= 2);
        at::Tensor correction = plainCorrection(p);
        if (c.c != 1.0) correction = zembrix::resizeBilinear(correction, size.height, size.width);
        const at::Tensor expected = zembrix::resizeBilinear(correction, c.height, c.width);
        EXPECT_TRUE(near(p.region.tensor_regionfill, expected, 1e-6)) << "the correction is multiplied in as computed";
    }
}

TEST_F(ColourMatchingTest, MaskedPixelsInTheOutermostRowsAndColumnsKeepTheirCorrection)
{
    at::Tensor real, reproduction;
    drifted(9, 7, real, reproduction);
    // With the mask at 1 everywhere there is no known pixel inside, so the outermost rows and
    // columns have to supply the values the fill is computed from.
    Pass p = algorithmPass(real, reproduction, at::ones({1, 1, 7, 9}), 1.0);
    ASSERT_TRUE(algorithm(p));
    const at::Tensor correction = plainCorrection(p);
    const at::Tensor fill = p.region.tensor_regionfill;
    EXPECT_TRUE(near(fill.select(2, 0), correction.select(2, 0), 1e-6));
    EXPECT_TRUE(near(fill.select(2, 6), correction.select(2, 6), 1e-6));
    EXPECT_TRUE(near(fill.select(3, 0), correction.select(3, 0), 1e-6));
    EXPECT_TRUE(near(fill.select(3, 8), correction.select(3, 8), 1e-6));
    const at::Tensor inner = fill.narrow(2, 1, 5).narrow(3, 1, 7);
    // Taking the smallest difference makes one untouched pixel enough to fail. The random
    // correction is not smooth, so a filled pixel is bound to differ from the value it had.
    EXPECT_GT((inner - correction.narrow(2, 1, 5).narrow(3, 1, 7)).abs().min().item<float>(), 0.0f)
        << "every interior pixel is filled";
    EXPECT_TRUE(near(fill, referenceFill(correction, at::ones({1, 1, 7, 9})), 1e-6));
}

TEST_F(ColourMatchingTest, TheProtectionsFollowTheirKnobs)
{
    // R = 1 and P = 0.25: the ratio 4.
    const at::Tensor real = at::ones({1, 3, 4, 4});
    const at::Tensor reproduction = at::full({1, 3, 4, 4}, 0.25f);
    // An empty hole keeps the fill out of the way, so the tensor the stage leaves is the protected
    // ratio itself.
    const at::Tensor noHole = at::zeros({1, 1, 4, 4});
    struct Case {
        const char* name;
        bool outliers;
        float outliersThreshold;
        bool lows;
        float lowsThreshold;
        float correction;
    };
    // Both comparisons are strict: a ratio of 4 at threshold 4 and a reproduction of 0.25 at
    // threshold 0.25 are kept. Those numbers are exact in binary, so the boundary cases do not
    // hang on rounding. Where a protection acts, the input replaces the reproduction and the ratio
    // becomes 1 / 1.
    const Case cases[] = {
        {"outliers above the default threshold take the input", true, 2.0f, false, 0.001f, 1.0f},
        {"a ratio at the threshold is kept", true, 4.0f, false, 0.001f, 4.0f},
        {"a ratio below the threshold is kept", true, 5.0f, false, 0.001f, 4.0f},
        {"outlier protection off", false, 2.0f, false, 0.001f, 4.0f},
        {"a reproduction below the low threshold takes the input", false, 2.0f, true, 0.3f, 1.0f},
        {"a reproduction at the low threshold is kept", false, 2.0f, true, 0.25f, 4.0f},
        {"both at their defaults", true, 2.0f, true, 0.001f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.color_protect_outliers = c.outliers;
        settings.color_protect_outliers_threshold = c.outliersThreshold;
        settings.color_protect_lows = c.lows;
        settings.color_protect_lows_threshold = c.lowsThreshold;
        // A result of ones makes the product equal to the correction, so the same expected number
        // checks both the stored fill and its multiplication.
        Pass p = algorithmPass(real, reproduction, noHole, 1.0, at::ones({1, 3, 4, 4}));
        ASSERT_TRUE(algorithm(p));
        EXPECT_TRUE(near(p.region.tensor_regionfill, at::full({1, 3, 4, 4}, c.correction), 1e-6));
        EXPECT_TRUE(near(p.region.result, at::full({1, 3, 4, 4}, c.correction), 1e-6));
    }
}

TEST_F(ColourMatchingTest, BothProtectionsOffWithAZeroReproduction)
{
    // Both protections have to be off: either could replace the zero reproduction by the input,
    // and the division by zero would not be reached.
    settings.color_protect_outliers = false;
    settings.color_protect_lows = false;
    at::Tensor real = at::full({1, 3, 4, 6}, 0.5f);
    // The left three columns give 0 / 0, which is NaN, and the right three give 0.5 / 0, which is
    // infinity. Neither may survive into the correction, since the fill and the multiplication
    // would spread it.
    real.narrow(3, 0, 3).zero_();
    Pass p = algorithmPass(real, at::zeros({1, 3, 4, 6}), at::zeros({1, 1, 4, 6}), 1.0, at::ones({1, 3, 4, 6}));
    ASSERT_TRUE(algorithm(p));
    // The largest finite float where the input is positive, 0 where it is 0.
    at::Tensor expected = at::full({1, 3, 4, 6}, FLT_MAX);
    expected.narrow(3, 0, 3).zero_();
    EXPECT_TRUE(at::equal(p.region.tensor_regionfill, expected)) << p.region.tensor_regionfill;
}

TEST_F(ColourMatchingTest, TheColourDilationWidensTheFilledArea)
{
    at::Tensor real, reproduction;
    drifted(9, 9, real, reproduction);
    at::Tensor matte = at::zeros({1, 1, 9, 9});
    // A single masked pixel in the middle of a 9 x 9 image leaves room for the widest case, a
    // diamond of radius 2, to stay clear of the border.
    matte[0][0][4][4] = 1.0f;
    struct Case {
        float w, h;
        int radius;  // of the diamond the colour mask becomes
    };
    for (const Case& c :
         {Case{0.0f, 0.0f, 0}, Case{0.5f, 0.0f, 1}, Case{0.0f, 0.5f, 1}, Case{1.0f, 1.0f, 2}, Case{-3.0f, 0.0f, 0}}) {
        SCOPED_TRACE(std::to_string(c.w) + ", " + std::to_string(c.h));
        // Both components are written for each case because the settings carry over from one pass
        // to the next.
        settings.color_dilation[0] = c.w;
        settings.color_dilation[1] = c.h;
        Pass p = algorithmPass(real, reproduction, matte, 1.0);
        ASSERT_TRUE(algorithm(p));
        // The expected mask is built independently of the stage's dilation, from the distance |dx|
        // + |dy| to the centre: radius 0 gives 1 pixel, radius 1 gives 5 and radius 2 gives 13.
        at::Tensor mask = at::zeros({1, 1, 9, 9});
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x)
                if (std::abs(y - 4) + std::abs(x - 4) <= c.radius) mask[0][0][y][x] = 1.0f;
        const at::Tensor correction = plainCorrection(p);
        EXPECT_TRUE(near(p.region.tensor_regionfill, referenceFill(correction, mask), 1e-6));
        // The cross's arm is filled only when the mask was dilated.
        const float arm = p.region.tensor_regionfill[0][0][4][5].item<float>();
        // The pixel just right of the centre is outside the undilated mask and inside a diamond of
        // radius 1. This catches a dilation that does nothing even if the reference were wrong in
        // the same way.
        if (c.radius == 0)
            EXPECT_NEAR(arm, correction[0][0][4][5].item<float>(), 1e-6);
        else
            EXPECT_GT(std::abs(arm - correction[0][0][4][5].item<float>()), 1e-5);
    }
}

TEST_F(ColourMatchingTest, EveryInteriorPixelOfASoftMatteEdgeIsFilled)
{
    at::Tensor real, reproduction;
    drifted(24, 16, real, reproduction);
    // A hard core with a soft, fading edge, down to 1e-4.
    at::Tensor matte = at::zeros({1, 1, 16, 24});
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            // The larger of the two axis distances makes square rings around a centre between
            // pixels, so d runs 0.5, 1.5, 2.5 and so on. The core below 3 is 6 x 6 and the soft
            // edge extends it to 12 x 12.
            const float d = std::max(std::abs(y - 7.5f), std::abs(x - 11.5f));
            if (d < 3.0f)
                matte[0][0][y][x] = 1.0f;
            else if (d < 6.0f)
                matte[0][0][y][x] = std::pow(10.0f, -(d - 3.0f) * 4.0f / 3.0f);
        }
    for (double c : {1.0, 0.5}) {
        SCOPED_TRACE(c);
        Pass p = algorithmPass(real, reproduction, matte, c);
        ASSERT_TRUE(algorithm(p));
        const zembrix::ColourSize size = zembrix::colourSize(24, 16, c);
        const at::Tensor small = c == 1.0 ? matte : zembrix::resizeBilinear(matte, size.height, size.width);
        const at::Tensor binary = (small > 0).to(at::kFloat);
        // At scale 1 this compares 144 pixels above 0 with the 36 above 0.5. Without such a gap
        // the test could not tell a threshold of 0 from one of 0.5.
        ASSERT_GT(binary.sum().item<float>(), (small > 0.5).sum().item<float>()) << "the edge is soft";
        at::Tensor correction = plainCorrection(p);
        if (c != 1.0) correction = zembrix::resizeBilinear(correction, size.height, size.width);
        const at::Tensor expected = zembrix::resizeBilinear(referenceFill(correction, binary), 16, 24);
        EXPECT_TRUE(near(p.region.tensor_regionfill, expected, 1e-6));
    }
}

TEST_F(ColourMatchingTest, AFailureInsideTheFillReleasesEverythingAndRaisesTheMessage)
{
    at::Tensor real, reproduction;
    drifted(12, 10, real, reproduction);
    at::Tensor matte = at::zeros({1, 1, 10, 12});
    matte.narrow(2, 3, 4).narrow(3, 3, 5).fill_(1.0f);
    {
        SCOPED_TRACE("the fill of a channel fails");
        // Declared ahead of the resources and the pass, which hold a pointer to it, so it is
        // destroyed after them and can still count what they give back.
        CountingResource memory;
        FailingFillRecord record;
        zembrix::FillResources resources;
        resources.memory = &memory;
        // The factory wraps the fill that the stage would otherwise use, so the mask and size it
        // receives are put to real use up to the failure. The record is captured by reference to
        // collect the counts.
        resources.channelFill = [&record](const float* mask,
                                          zembrix::ColourSize size) -> std::unique_ptr<zembrix::ChannelFill> {
            return std::make_unique<FailingFill>(record, zembrix::harmonicChannelFill(mask, size));
        };
        Pass p = algorithmPass(real, reproduction, matte, 0.5);
        const at::Tensor before = p.region.result.clone();
        std::string out;
        EXPECT_FALSE(algorithm(p, &out, &resources));
        EXPECT_EQ(host.errors, (std::vector<std::string>{kAlgorithmMessage}));
        // Exact equality pins down the order: the stage's message first, then the exception's
        // text. Debug is off here, so no other line may appear.
        EXPECT_EQ(out, std::string(kAlgorithmMessage) + "\nthe fill of channel 1 fails\n");
        // sizes has one entry for each allocation and live falls back to 0 when they are returned.
        // Checking both matters, since a stage that allocated nothing would also leave live at 0.
        EXPECT_EQ(memory.sizes.size(), 4u);
        EXPECT_EQ(memory.live, 0) << "the four buffers are released";
        // One fill object serves the channels in turn. Building one for each channel would give
        // the failing counter a fresh start and the second call would not come.
        EXPECT_EQ(record.built, 1);
        EXPECT_EQ(record.destroyed, 1) << "the fill object is released";
        EXPECT_TRUE(at::equal(p.region.result, before));
        EXPECT_FALSE(p.region.tensor_regionfill.defined());
    }
    {
        SCOPED_TRACE("a buffer cannot be allocated");
        // A limit of 0 makes the resource refuse the stage's first request, so this failure comes
        // earlier than the one above, before there is a buffer to release.
        CountingResource refusing(0);
        zembrix::FillResources resources;
        resources.memory = &refusing;
        Pass p = algorithmPass(real, reproduction, matte, 0.5);
        EXPECT_FALSE(algorithm(p, nullptr, &resources));
        // The error list is not cleared between the two blocks, so the second failure adds to the
        // first and the newest entry is the one to compare.
        EXPECT_EQ(host.errors.size(), 2u);
        EXPECT_EQ(host.errors.back(), kAlgorithmMessage);
        EXPECT_EQ(refusing.live, 0);
    }
}

TEST_F(ColourMatchingTest, AMissingReproductionFailsTheStage)
{
    // The undefined tensor stands for a network stage that left no reproduction. The failure has
    // to reach the host as the stage's own message and not escape as an exception.
    Pass p = algorithmPass(at::rand({1, 3, 4, 4}), at::Tensor(), at::zeros({1, 1, 4, 4}), 1.0);
    EXPECT_FALSE(algorithm(p));
    EXPECT_EQ(host.errors, (std::vector<std::string>{kAlgorithmMessage}));
}

// ---------------------------------------------------------------------------------------
// The main pass up to colour matching, through the real earlier stages

namespace {

// An inpainting network that paints the hole with the mean of the known pixels and then
// darkens its whole answer by a constant factor in the LogC3 domain it works in: a smooth
// colour drift. With the all-zero mask of the colour pass it answers the drifted image.
// 0.95 in LogC3 is a factor of about 0.8 in linear light. (A drift of 0.8 in LogC3 darkens
// linear values by more than half: the ratio input / reproduction then exceeds the outlier
// threshold 2, the outlier protection takes the input as the reproduction, and the drift
// is deliberately left alone.)
const char* const kDriftingPainter =
    "def forward(self, image, mask):\n"
    "    known = 1.0 - mask\n"
    "    count = known.sum(dim=[2, 3], keepdim=True)\n"
    "    mean = (image * known).sum(dim=[2, 3], keepdim=True) / count\n"
    "    return (image * known + mean * mask) * 0.95\n";

}  // namespace

// Whole renders through the host, and the main pass's stages called with `settings` on
// the inputs connected to the node.
class ColourPipelineTest : public ztest::RenderTest {
protected:
    // Looks up the connected inputs and the debug setting again at each call, so a test may
    // connect inputs or switch debug on after the fixture is built. Stages must get their context
    // from here; using context_ directly could hand them stale inputs.
    zembrix::RenderContext& ctx()
    {
        stageHost.imageInput = dynamic_cast<Iop*>(host->iop().input(0));
        stageHost.matteInput = dynamic_cast<Iop*>(host->iop().input(1));
        context_.debug = settings.debug ? &std::cout : nullptr;
        return context_;
    }
    static bool done(zembrix::StageOutcome o) { return o == zembrix::StageOutcome::Done; }

    // The main pass's stages up to the network's image.
    bool runMainPassToNetworkInputs(Pass& pass)
    {
        // This call to ctx() also refreshes the inputs, which is why it has to come before
        // anything is read from the stage host.
        pass.entry.box = ctx().host.image()->info().box();
        pass.entry.W = pass.entry.box.w();
        pass.entry.H = pass.entry.box.h();
        pass.entry.chosen = {Chan_Red, Chan_Green, Chan_Blue};
        // The stages run on the CPU here, so the exact comparisons do not depend on the machine
        // having a graphics card.
        pass.entry.device = c10::Device(c10::kCPU);
        // The && chain stops at the first stage that is not done, since each one reads what those
        // before it wrote. The colour copies at region size are taken before the downscaling, and
        // the colour image is copied last, when the network's image has been encoded and padded.
        return done(zembrix::allocateFrame(ctx(), pass.entry, pass.frame)) &&
               done(zembrix::alignMatte(ctx(), pass.entry, pass.aligned)) &&
               done(zembrix::narrowToRegion(settings, ctx(), pass.entry, pass.frame, std::move(pass.aligned), pass.crop,
                                            pass.cropped)) &&
               done(zembrix::copyForColour(settings, ctx(), pass.crop, pass.cropped, pass.colour)) &&
               done(zembrix::downscale(ctx(), pass.crop, pass.cropped, pass.input)) &&
               done(zembrix::padToMultipleOf8(settings, ctx(), pass.input, pass.colour)) &&
               done(zembrix::copyColourImage(settings, ctx(), pass.input, pass.colour));
    }

    // The main pass as the render runs it, from the frame to the end of colour matching.
    bool runMainPassToColourMatching(Pass& pass)
    {
        // False turns gradient recording off for the scope of this function, and the former mode
        // returns with it. Without it the network's tensors could carry a graph into stages that
        // write in place.
        c10::AutoGradMode noGrad(false);
        // The inpainting pass has to be complete, and its result back at region size, before the
        // two colour stages run: the last of them multiplies that result by the correction.
        return runMainPassToNetworkInputs(pass) &&
               done(zembrix::runInpaintingNetwork(ctx(), pass.entry, pass.input, pass.answer)) &&
               done(zembrix::cutBackToProcessSize(ctx(), pass.input, pass.answer)) &&
               done(zembrix::returnToRegion(settings, ctx(), pass.entry, pass.crop, std::move(pass.answer),
                                            pass.region)) &&
               done(zembrix::runColourNetwork(settings, ctx(), pass.entry, pass.crop, pass.input, pass.colour)) &&
               done(zembrix::runColourAlgorithm(settings, ctx(), pass.entry, pass.crop, pass.colour, pass.region));
    }

    // The inputs connected and `network` in place, for the stages called directly.
    void prepareStages(torch::jit::Module network)
    {
        networks.model_inpaint = network;
        // Errors are cleared here so that a later lastError() tells about this network's run and
        // not about an earlier one.
        stageHost.errors.clear();
    }

    // Read by the stages called directly, whereas whole renders read the knobs of the host's node.
    // A test that compares the two ways has to set both, as the visualisation test does with the
    // region padding.
    zembrix::RenderSettings settings;
    ztest::FakeRenderHost stageHost;
    zembrix::Networks networks;
    zembrix::GaussianKernelCache kernels;

    // The mean of each channel of `t` over the pixels where `where` is true, [3].
    static at::Tensor channelMeans(const at::Tensor& t, const at::Tensor& where)
    {
        // The [1, 1, h, w] selection broadcasts over the three channels, and its sum is the number
        // of pixels: 192 for a 16 x 12 hole. An empty selection gives 0 / 0, and the NaN then
        // fails in near().
        const at::Tensor w = where.to(at::kFloat);
        return (t * w).sum({0, 2, 3}) / w.sum();
    }

private:
    // Declared after the stage host, networks and kernels it is built from, because members are
    // initialised in the order of their declaration. It sees later changes to them, so replacing
    // model_inpaint is enough to change the network the stages run.
    zembrix::RenderContext context_{stageHost, nullptr, networks, kernels};
};

TEST_F(ColourPipelineTest, TheColourCopyIsTheNetworksImageBitForBitInStorageOfItsOwn)
{
    // Fine detail, so that any difference in the downscaling shows; a region smaller than
    // the box, so that the network's image starts as a view with the box's row stride.
    image({0, 0, 61, 43}, Mask_RGB, [](Channel c, int x, int y) {
        // The values stay between 0.05 and 0.95, and the steep change from pixel to pixel makes a
        // different resize or a shifted crop visible.
        return 0.5f + 0.45f * std::sin(1.7f * x + 0.3f * y + static_cast<float>(c));
    });
    matte({0, 0, 61, 43}, {13, 9, 37, 22});
    // The hole is 24 x 13, so with 3 and 2 pixels added at the sides the region is 30 x 17, which
    // is neither a multiple of 8 nor as wide as the box.
    settings.process_bbox_padding[0] = 3;
    settings.process_bbox_padding[1] = 2;
    for (float scale : {1.0f, 0.5f, 0.3f}) {
        SCOPED_TRACE(::testing::Message() << "process_scale " << scale);
        settings.process_scale = scale;
        // A network that overwrites its image input.
        prepareStages(ztest::scriptModule("def forward(self, image, mask):\n    image.mul_(0.5)\n    return image\n"));
        c10::AutoGradMode noGrad(false);
        Pass pass;
        ASSERT_TRUE(runMainPassToNetworkInputs(pass));
        // Without padding, the padding step would have nothing to do and the comparison below
        // would not cover it.
        ASSERT_TRUE(pass.input.padded);

        // The copy as the region copy gives it: downscaled, encoded and padded on its own.
        at::Tensor want = pass.colour.tensor_image_real_color.clone();
        const zembrix::NetworkInput& input = pass.input;
        // The expected image repeats the steps on the region copy in the order that counts: resize
        // in linear light, then encode, then pad. A changed order would show in the bits.
        if (pass.crop.scale != 1.0f) want = zembrix::resizeBilinear(want, input.process_height, input.process_width);
        want = zembrix::padRightBottom(zembrix::encodeLogC3(want), zembrix::paddingToMultipleOf8(input.process_width),
                                       zembrix::paddingToMultipleOf8(input.process_height));
        // Viewing the floats as integers compares bit patterns, which is stricter than comparing
        // values: it tells -0 from 0, which count as equal as floats.
        const auto bits = [](const at::Tensor& t) { return t.contiguous().view(at::kInt); };
        ASSERT_EQ(pass.colour.color_image.sizes(), want.sizes());
        EXPECT_TRUE(at::equal(bits(pass.colour.color_image), bits(want)));
        EXPECT_TRUE(at::equal(bits(pass.input.tensor_image), bits(want)));

        ASSERT_TRUE(done(zembrix::runInpaintingNetwork(ctx(), pass.entry, pass.input, pass.answer)));
        // The network has just halved its input in place. If the copy shared storage with the
        // network's image, the colour pass would start from that altered picture.
        EXPECT_TRUE(at::equal(bits(pass.colour.color_image), bits(want))) << "the network's change reached the copy";
    }
}

TEST_F(ColourPipelineTest, AConstantDriftOfTheNetworkIsCorrectedInsideTheHole)
{
    const float colour[3] = {0.18f, 0.35f, 0.6f};
    image({0, 0, 64, 48}, Mask_RGB, [&](Channel c, int, int) { return colour[c - Chan_Red]; });
    matte({0, 0, 64, 48}, {24, 18, 40, 30});
    // The full frame makes the region the whole 64 x 48 box, so the expected colour can be
    // expanded to that size below and the region's position plays no part.
    settings.process = zembrix::ProcessMode::FullFrame;
    prepareStages(ztest::scriptModule(kDriftingPainter));

    Pass pass;
    ASSERT_TRUE(runMainPassToColourMatching(pass)) << stageHost.lastError();
    const at::Tensor hole = pass.colour.color_mask_src > 0;
    // Confirms that the mask covers the matte's 16 x 12 pixels; the averages below would be
    // meaningless over an empty or shifted hole.
    ASSERT_EQ(hole.sum().item<int64_t>(), 16 * 12);
    // A constant drift gives the same ratio all around the hole, and a harmonic fill of a constant
    // border is that constant. The multiplication therefore restores the input's colour inside as
    // well.
    const at::Tensor want = at::tensor({colour[0], colour[1], colour[2]});
    EXPECT_TRUE(near(channelMeans(pass.region.result, hole), want, 1e-5)) << channelMeans(pass.region.result, hole);
    // Every pixel, inside the hole and out, is the input's colour again.
    EXPECT_TRUE(near(pass.region.result, want.view({1, 3, 1, 1}).expand({1, 3, 48, 64}), 1e-5));

    // Without colour matching the hole keeps the drift.
    settings.color_matching = false;
    Pass off;
    ASSERT_TRUE(runMainPassToColourMatching(off));
    EXPECT_FALSE(off.region.tensor_regionfill.defined());
    // The ratio to the input is about 0.8. Requiring the largest channel to stay below 0.9 shows
    // that the correction above really had something to undo.
    const at::Tensor drift = channelMeans(off.region.result, hole) / want;
    EXPECT_LT(drift.max().item<float>(), 0.9f) << drift;
}

TEST_F(ColourPipelineTest, ASmoothDriftOverAGradientIsCorrectedTowardsTheSurroundings)
{
    // A gentle gradient per channel.
    image({0, 0, 64, 48}, Mask_RGB,
          [](Channel c, int x, int y) { return 0.15f + 0.15f * (c - Chan_Red) + 0.002f * x + 0.001f * y; });
    matte({0, 0, 64, 48}, {24, 18, 40, 30});
    settings.process = zembrix::ProcessMode::FullFrame;
    prepareStages(ztest::scriptModule(kDriftingPainter));

    Pass pass;
    ASSERT_TRUE(runMainPassToColourMatching(pass));
    const at::Tensor hole = pass.colour.color_mask_src > 0;
    // The input's surroundings: a ring of 4 pixels around the hole.
    const at::Tensor grown = zembrix::dilateMatte(pass.colour.color_mask_src, 4, 0) > 0;
    // Grown minus hole leaves just the ring. The hole's own pixels must stay out of it, as the
    // ring stands for what the surroundings look like.
    const at::Tensor ring = grown & ~hole;
    const at::Tensor surroundings = channelMeans(pass.colour.tensor_image_real_color, ring);
    const at::Tensor corrected = channelMeans(pass.region.result, hole);
    // The means can be compared because the gradient is linear and the ring lies evenly around the
    // hole, so both average close to the colour at its centre.
    EXPECT_TRUE(near(corrected, surroundings, 0.005)) << corrected << surroundings;
    // And pixel by pixel the hole stays within a few hundredths of the input under it.
    EXPECT_LT(((pass.region.result - pass.colour.tensor_image_real_color).abs() * hole).max().item<float>(), 0.03f);
    // Away from the hole the correction undoes the drift (up to the blur of the colour size).
    EXPECT_TRUE(near(pass.region.result * ~grown, pass.colour.tensor_image_real_color * ~grown, 5e-4));

    settings.color_matching = false;
    Pass off;
    ASSERT_TRUE(runMainPassToColourMatching(off));
    const at::Tensor uncorrected = channelMeans(off.region.result, hole);
    // Taking the minimum makes it hold for each channel. The uncorrected hole is more than 0.03
    // off, six times what the corrected one is allowed.
    EXPECT_GT((uncorrected - surroundings).abs().min().item<float>(), 0.03f) << uncorrected << surroundings;
}

TEST_F(ColourPipelineTest, WithANetworkThatReproducesItsInputTheCorrectionIsOneWithin1e5)
{
    image({0, 0, 80, 60}, Mask_RGB,
          [](Channel c, int x, int y) { return 0.05f + 0.1f * (c - Chan_Red) + 0.003f * x + 0.002f * y; });
    matte({0, 0, 80, 60}, {30, 20, 45, 32});
    prepareStages(ztest::identityInpaint());  // default knobs: Automatic, scale 1, colour scale 0.5
    Pass pass;
    ASSERT_TRUE(runMainPassToColourMatching(pass));
    // The region is chosen by the automatic mode here, so the expected size is read from the crop
    // instead of being written out.
    ASSERT_EQ(pass.region.tensor_regionfill.sizes(),
              (std::vector<int64_t>{1, 3, pass.crop.region_height, pass.crop.region_width}));
    // Not compared exactly, because even with an unchanged answer the reproduction has gone
    // through LogC3 encoding and decoding, which rounds, and then through two resizes.
    EXPECT_TRUE(near(pass.region.tensor_regionfill, at::ones_like(pass.region.tensor_regionfill), 1e-5));
}

TEST_F(ColourPipelineTest, TheColourScaleOfTheKnobReachesTheFill)
{
    image({0, 0, 40, 30}, Mask_RGB);
    matte({0, 0, 40, 30}, {15, 10, 25, 20});
    settings.process = zembrix::ProcessMode::FullFrame;
    settings.debug = true;
    struct Case {
        const char* knob;
        const char* line;
    };
    // From the full 40 x 30 frame, 0.5 gives 20 x 15, while 0.05 is raised to 0.2 and gives 8 x 6.
    // The null line marks the scale at which no resize may be reported.
    for (const Case& c :
         {Case{"1", nullptr}, Case{"0.5", "color downsize to: 0.5, reformat_height: 15, reformat_width: 20"},
          Case{"0.05", "color downsize to: 0.2, reformat_height: 6, reformat_width: 8"}}) {
        SCOPED_TRACE(c.knob);
        settings.color_process_scale = std::stof(c.knob);
        prepareStages(ztest::identityInpaint());
        Pass pass;
        ::testing::internal::CaptureStdout();
        const bool ok = runMainPassToColourMatching(pass);
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("color downsize"), std::string::npos) << out;
        // Whatever size the fill was computed at, the correction must be back at the region's
        // size, or it could not be multiplied into the result.
        EXPECT_EQ(pass.region.tensor_regionfill.sizes(), (std::vector<int64_t>{1, 3, 30, 40}));
    }
}

TEST_F(ColourPipelineTest, AtAProcessScaleBelow1TheReproductionComesBackToTheRegion)
{
    image({0, 0, 50, 34}, Mask_RGB,
          [](Channel c, int x, int y) { return 0.2f + 0.1f * (c - Chan_Red) + 0.002f * x + 0.003f * y; });
    matte({0, 0, 50, 34}, {20, 12, 30, 20});
    settings.process = zembrix::ProcessMode::FullFrame;
    settings.process_scale = 0.5f;
    settings.qvr_upscale = false;
    prepareStages(ztest::identityInpaint());
    Pass pass;
    ASSERT_TRUE(runMainPassToColourMatching(pass));
    EXPECT_TRUE(pass.input.padded);  // 25 x 17 runs padded to 32 x 24
    // The padding must be cut off before the enlargement. Resizing the padded 32 x 24 image
    // straight to 50 x 34 would give the right shape but a squeezed picture, which the comparison
    // of values at the end would show.
    EXPECT_EQ(pass.colour.result_color.sizes(), (std::vector<int64_t>{1, 3, 34, 50}));
    EXPECT_EQ(pass.colour.color_image.sizes(), (std::vector<int64_t>{1, 3, 34, 50}));
    // The value check that follows leaves out the outer two rows and columns, where the resize has
    // no neighbours beyond the border to interpolate between and the ramp flattens.
    EXPECT_EQ(pass.region.tensor_regionfill.sizes(), (std::vector<int64_t>{1, 3, 34, 50}));
    // The reproduction of a downscaled and upscaled smooth ramp is close to the ramp.
    EXPECT_TRUE(near(pass.colour.result_color.narrow(2, 2, 30).narrow(3, 2, 46),
                     pass.colour.tensor_image_real_color.narrow(2, 2, 30).narrow(3, 2, 46), 1e-3));
}

// ---------------------------------------------------------------------------------------
// Whole renders through the host

namespace {

bool contains(const std::vector<double>& v, double x)
{
    for (double e : v)
        if (e == x) return true;
    return false;
}

}  // namespace

TEST_F(ColourPipelineTest, ProgressReports7And8Of11WithColourMatchingOnAndOff)
{
    for (const char* on : {"true", "false"}) {
        SCOPED_TRACE(on);
        image({0, 0, 32, 24}, Mask_RGB);
        matte({0, 0, 32, 24}, {10, 8, 20, 16});
        host->setKnob("color_matching", on);
        prepare();
        // Cleared after prepare(), so that the steps and errors checked below belong to the render
        // alone.
        host->node().progress.clear();
        host->node().errors.clear();
        render(Mask_RGB);
        const std::vector<double>& progress = host->node().progress;
        EXPECT_TRUE(contains(progress, 6.0 / 11));
        EXPECT_TRUE(contains(progress, 7.0 / 11));
        EXPECT_TRUE(contains(progress, 8.0 / 11));
        // Strictly rising values mean that no step is reported twice or out of order. Steps 7 and
        // 8 are expected even with colour matching off, so the progress does not depend on the
        // knob.
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
        EXPECT_EQ(networkCalls(), std::string(on) == "true" ? 2 : 1) << "the colour pass runs the network once more";
        if (std::string(on) == "true") {
            // The colour pass is the last call: the all-zero mask, the padded shape.
            EXPECT_EQ(networkMask().sum().item<float>(), 0.0f);
        }
        EXPECT_FALSE(host->node().hasError()) << host->node().lastError();
    }
}

TEST_F(ColourPipelineTest, ColorVisualizeShowsTheCorrectionBlackOutsideTheRegionAndOverTheOverlay)
{
    image({0, 0, 60, 40}, Mask_RGB,
          [](Channel c, int x, int y) { return 0.2f + 0.1f * (c - Chan_Red) + 0.002f * x + 0.001f * y; });
    matte({0, 0, 60, 40}, {25, 15, 35, 25});
    // A region of 20 x 20 inside the 60 x 40 box, for the stages and the renders alike.
    settings.process_bbox_padding[0] = settings.process_bbox_padding[1] = 5;
    // The same padding as in the settings above, given to the node as a knob. If the two differed,
    // the render's region would not line up with the expected correction.
    host->setKnob("process_bbox_padding", "5 5");
    prepareStages(ztest::scriptModule(kDriftingPainter));
    // The expected picture comes from calling the stages directly with the same network and
    // inputs, so the render is checked against the correction itself and not against stored
    // numbers.
    Pass expected;
    ASSERT_TRUE(runMainPassToColourMatching(expected));
    ASSERT_EQ(expected.crop.region_width, 20);
    ASSERT_EQ(expected.crop.region_height, 20);
    const at::Tensor fill = expected.region.tensor_regionfill;
    const zembrix::Crop& crop = expected.crop;
    // Without a visible correction, a render that showed plain white in the region could come
    // close to passing for the right one.
    ASSERT_GT((fill - 1).abs().max().item<float>(), 0.1f) << "the drift makes a correction worth seeing";

    for (const char* overlay : {"false", "true"}) {
        SCOPED_TRACE(std::string("keymix_visualize ") + overlay);
        host->setKnob("color_visualize", "true");
        host->setKnob("keymix_visualize", overlay);
        // The node is prepared again after the knobs are set. The render must look the same with
        // the overlay on and off, as the correction takes precedence over it.
        prepare(ztest::scriptModule(kDriftingPainter));
        const ImagePlane plane = render(Mask_RGB);
        ASSERT_FALSE(host->node().hasError()) << host->node().lastError();
        // Counting the mismatches gives one line of output instead of up to 7200, one for each
        // sample of the 60 x 40 picture's three channels.
        long mismatches = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 60; ++x)
                for (int k = 0; k < 3; ++k) {
                    // The right and top bounds are exclusive, so a region of 20 columns from x =
                    // 20 ends at 39. Pixels beyond them must be black.
                    const bool inside =
                        x >= crop.region_x && x < crop.region_r && y >= crop.region_y && y < crop.region_t;
                    // Region rows run top-down from the region's top edge.
                    const float want =
                        inside ? fill[0][k][crop.region_t - 1 - y][x - crop.region_x].item<float>() : 0.0f;
                    // Compared without tolerance, because the correction should reach the plane
                    // unaltered. With the region's top at 30, the plane's row 29 is row 0 of the
                    // tensor and row 10 is row 19.
                    mismatches += plane.at(x, y, k) != want;
                }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(ColourPipelineTest, AColourNetworkThatRunsOutOfMemoryEndsTheRenderBefore7Of11)
{
    image({0, 0, 32, 24}, Mask_RGB);
    matte({0, 0, 32, 24}, {10, 8, 20, 16});
    // Fails only on the colour pass, whose mask is all zeros.
    prepare(
        ztest::scriptModule("def forward(self, image, mask):\n"
                            "    if bool(mask.sum() == 0.0):\n"
                            "        assert False, \"CUDA out of memory. Tried to allocate 1.00 GiB\"\n"
                            "    return image\n"));
    // The steps recorded so far are dropped, so the absence of step 7 below is a statement about
    // this render.
    host->node().progress.clear();
    std::string out = renderCapturing(Mask_RGB);
    // A single error in the list also shows that the render stopped there: had the algorithm stage
    // gone on without a reproduction, it would have added its own message.
    EXPECT_EQ(host->node().errors, (std::vector<std::string>{std::string(kNetworkMessage) + " (out of GPU memory)"}));
    EXPECT_NE(out.find(std::string(kNetworkMessage) + "\n"), std::string::npos) << out;
    // Step 6 proves that the first network pass went through and that the failure came from the
    // colour pass, which the network recognises by its mask of zeros.
    EXPECT_TRUE(contains(host->node().progress, 6.0 / 11));
    EXPECT_FALSE(contains(host->node().progress, 7.0 / 11));
}
