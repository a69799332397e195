// The numerical pieces of colour matching, called alone: the protections and the division,
// the colour size, and the fill step over plain buffers.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "fill/dirichlet.h"
#include "render/ColourCorrection.h"
#include "support/CountingResource.h"
#include "support/FillLog.h"

using zembrix::ChannelFill;
using zembrix::ColourSize;
using zembrix::FillIO;
using zembrix::FillResources;
using zembrix::FillSource;
using zembrix::ProtectionSettings;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One pixel per case: [1, 3, 1, n] with the same value in all three channels.
at::Tensor row(const std::vector<float>& v)
{
    const int64_t n = static_cast<int64_t>(v.size());
    return at::tensor(v).view({1, 1, 1, n}).repeat({1, 3, 1, 1}).contiguous();
}

std::vector<float> channel0(const at::Tensor& t)
{
    at::Tensor c = t.select(1, 0).contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

ProtectionSettings settings(bool outliers, double outliersThreshold, bool lows, double lowsThreshold)
{
    ProtectionSettings s;
    s.outliers = outliers;
    s.outliersThreshold = outliersThreshold;
    s.lows = lows;
    s.lowsThreshold = lowsThreshold;
    return s;
}

// The correction: both protections, the clamp and the division.
at::Tensor correct(const at::Tensor& real, const at::Tensor& reproduction, const ProtectionSettings& s)
{
    return zembrix::correctionImage(real, zembrix::protectReproduction(real, reproduction, s));
}

void expectValues(const std::vector<float>& got, const std::vector<float>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "element " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "element " << i;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Protections and division

TEST(ColourCorrection, OutlierProtectionTakesTheInputWhereTheRatioIsAboveTheThreshold)
{
    //                          above  at t  R/0   0/0   clamped  negative  NaN R
    const at::Tensor R = row({3.0f, 2.0f, 1.0f, 0.0f, 5e6f, -1.0f, kNaN});
    const at::Tensor P = row({1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f});
    const at::Tensor R0 = R.clone(), P0 = P.clone();
    const at::Tensor c = correct(R, P, settings(true, 2.0, false, 0.001));
    // Above t the reproduction becomes the input before the clamp, so the correction is
    // exactly 1 where the input is positive (5e6 clamps to 1e6 on both sides). A ratio at
    // the threshold is not above it; R / 0 is an infinity, above it; 0 / 0 is NaN, not.
    expectValues(channel0(c), {1.0f, 2.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    EXPECT_TRUE(at::equal(R.nan_to_num(), R0.nan_to_num())) << "R is read, never changed";
    EXPECT_TRUE(at::equal(P, P0));
}

TEST(ColourCorrection, OutlierProtectionOffKeepsTheReproduction)
{
    const at::Tensor R = row({3.0f, 1.0f});
    const at::Tensor P = row({1.0f, 0.25f});
    expectValues(channel0(correct(R, P, settings(false, 2.0, false, 0.001))), {3.0f, 4.0f});
}

TEST(ColourCorrection, TheOutlierThresholdIsComparedInDoublePrecision)
{
    const float justAbove2 = std::nextafter(2.0f, 3.0f);  // 2.00000024
    // A double between 2 and the next float, nearer the next float: in single precision it
    // would round up to the ratio itself and the ratio would not be above it.
    const double t = 2.0 + 0.75 * (static_cast<double>(justAbove2) - 2.0);
    ASSERT_EQ(static_cast<float>(t), justAbove2);
    const at::Tensor R = row({justAbove2, 2.0f});
    const at::Tensor P = row({1.0f, 1.0f});
    expectValues(channel0(correct(R, P, settings(true, t, false, 0.0))), {1.0f, 2.0f});
    // And a threshold below the smallest ratio takes everything; NaN takes nothing.
    expectValues(channel0(correct(R, P, settings(true, 1.0, false, 0.0))), {1.0f, 1.0f});
    expectValues(channel0(correct(R, P, settings(true, std::nan(""), false, 0.0))), {justAbove2, 2.0f});
}

TEST(ColourCorrection, NanAndInfinitiesOfTheReproductionAreTamedBeforeTheDivision)
{
    //                          NaN    +inf   -inf   negative  above 1e6
    const at::Tensor R = row({0.5f, 0.5f, 0.5f, 0.5f, 0.5f});
    const at::Tensor P = row({kNaN, kInf, -kInf, -2.0f, 3e6f});
    const at::Tensor c = correct(R, P, settings(false, 2.0, false, 0.001));
    // NaN and every value below 0 become 0, so 0.5 / 0 = inf, the largest float after
    // nan_to_num; infinities and large values clamp to 1e6.
    expectValues(channel0(c), {FLT_MAX, 0.5f / 1e6f, FLT_MAX, FLT_MAX, 0.5f / 1e6f});
}

TEST(ColourCorrection, LowValueProtectionTakesTheInputBelowTheThresholdAfterTheClamp)
{
    //                          normal  large  zero   at t      just below  NaN P  negative P  +inf P
    const float t = 0.001f;
    const float below = std::nextafter(t, 0.0f);
    const at::Tensor R = row({0.5f, 2e6f, 0.0f, 0.5f, 0.5f, 0.25f, 0.25f, 0.5f});
    const at::Tensor P = row({0.0005f, 0.0005f, 0.0005f, t, below, kNaN, -3.0f, kInf});
    const at::Tensor c = correct(R, P, settings(false, 2.0, true, static_cast<double>(t)));
    // 1 where 0 < R <= 1e6, 1e6 / R where R is larger, 0 where R is 0; a value at the
    // threshold is not below it.
    expectValues(channel0(c), {1.0f, 0.5f, 0.0f, 0.5f / t, 1.0f, 1.0f, 1.0f, 0.5f / 1e6f});
}

TEST(ColourCorrection, TheLowThresholdIsComparedInDoublePrecision)
{
    const float f = 0.001f;
    const float below = std::nextafter(f, 0.0f);
    // A double between the two floats, nearer the lower one: single precision would round
    // it down to `below` itself, and `below` would not be below it.
    const double t = static_cast<double>(below) + 0.25 * (static_cast<double>(f) - static_cast<double>(below));
    ASSERT_EQ(static_cast<float>(t), below);
    const at::Tensor R = row({0.5f, 0.5f});
    const at::Tensor P = row({below, f});
    expectValues(channel0(correct(R, P, settings(false, 2.0, true, t))), {1.0f, 0.5f / f});
}

TEST(ColourCorrection, LowsProtectionFallsBackOnTheRealInputAsItCameIn)
{
    // A real value that is NaN or negative reaches P; the division then tames it.
    const at::Tensor R = row({kNaN, -0.5f, kInf});
    const at::Tensor P = row({0.0f, 0.0f, 0.0f});
    const at::Tensor p = zembrix::protectReproduction(R, P, settings(false, 2.0, true, 0.001));
    EXPECT_TRUE(std::isnan(channel0(p)[0]));
    EXPECT_EQ(channel0(p)[1], -0.5f);
    EXPECT_EQ(channel0(p)[2], kInf);
    // nan_to_num(R) = 0, 0 / NaN = NaN -> 0; 0 / -0.5 = -0 -> -0; 1e6 / inf = 0.
    expectValues(channel0(zembrix::correctionImage(R, p)), {0.0f, -0.0f, 0.0f});
}

TEST(ColourCorrection, BothProtectionsOffWithAZeroReproduction)
{
    const at::Tensor R = row({0.5f, 0.0f, 2e6f});
    const at::Tensor P = row({0.0f, 0.0f, 0.0f});
    // The largest finite float where the input is positive, 0 where it is 0.
    expectValues(channel0(correct(R, P, settings(false, 2.0, false, 0.001))), {FLT_MAX, 0.0f, FLT_MAX});
}

TEST(ColourCorrection, TheRealInputIsTamedBeforeTheDivision)
{
    const at::Tensor R = row({kNaN, kInf, -kInf, -1.0f, 3e6f});
    const at::Tensor P = row({2.0f, 2.0f, 2.0f, 2.0f, 2.0f});
    expectValues(channel0(correct(R, P, settings(false, 2.0, false, 0.001))), {0.0f, 5e5f, 0.0f, 0.0f, 5e5f});
}

TEST(ColourCorrection, TheDefaultsProtectBoth)
{
    const ProtectionSettings s;
    EXPECT_TRUE(s.outliers);
    EXPECT_TRUE(s.lows);
    EXPECT_EQ(s.outliersThreshold, 2.0);
    EXPECT_EQ(s.lowsThreshold, 0.001);
}

// ---------------------------------------------------------------------------------------
// The colour size

TEST(ColourSizeTest, EachSideIsASinglePrecisionProductTruncated)
{
    struct Case {
        int w, h;
        double c;
        int rw, rh;
    };
    const Case cases[] = {
        {1920, 1080, 0.5, 960, 540},
        {20, 10, static_cast<double>(0.7f), 14, 7},  // a double product would give 13 and 6
        {101, 57, 0.5, 50, 28},
        {16, 10, 1.0, 16, 10},
        {20, 15, 0.2, 4, 3},
        {4, 3, 0.2, 0, 0},  // sides of 0 come back as they are
        {5, 3, 0.2, 1, 0},
        {1, 1, 1.0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.c));
        const ColourSize s = zembrix::colourSize(c.w, c.h, c.c);
        EXPECT_EQ(s.width, c.rw);
        EXPECT_EQ(s.height, c.rh);
        EXPECT_EQ(s.pixels(), c.rw * c.rh);
    }
    // 0.7 as a double (not as the knob's float) is a different c: 0.7f.
    EXPECT_EQ(zembrix::colourSize(20, 10, 0.7).width, 14);
}

TEST(ColourSizeTest, AThreeChannelCountBeyondA32BitIntegerIsRefused)
{
    // 16384 x 43690 x 3 = 2147481600 fits; one row more is 2147530752, which does not.
    EXPECT_EQ(zembrix::colourSize(16384, 43690, 1.0).pixels(), 16384 * 43690);
    EXPECT_THROW(zembrix::colourSize(16384, 43691, 1.0), std::length_error);
    // The count that matters is the colour size's, not the region's.
    EXPECT_EQ(zembrix::colourSize(2 * 16384, 2 * 43690, 0.5).height, 43690);
    EXPECT_THROW(zembrix::colourSize(2 * 16384, 2 * 43691, 0.5), std::length_error);
    EXPECT_NO_THROW(zembrix::colourSize(4 * 16384, 4 * 43691, 0.2));
    EXPECT_THROW(zembrix::colourSize(-4, 4, 1.0), std::length_error);
    EXPECT_THROW(zembrix::colourSize(4, 4, std::nan("")), std::length_error);
}

// ---------------------------------------------------------------------------------------
// The fill step over plain buffers

namespace {

using ztest::CountingResource;

// A fill that records what it is given and can fail at a chosen channel.
struct FillProbe {
    int built = 0;
    int destroyed = 0;
    int filled = 0;
    int failAt = -1;  // the channel (0, 1, 2) whose fill throws
    int liveAtFill = -1;
    std::vector<float> maskSeen;
};

class ProbeFill final : public ChannelFill {
public:
    ProbeFill(FillProbe& probe, std::unique_ptr<ChannelFill> inner) : probe_(probe), inner_(std::move(inner))
    {
        ++probe_.built;
    }
    ~ProbeFill() override { ++probe_.destroyed; }
    void fill(float* channel) override
    {
        if (probe_.filled == probe_.failAt) throw std::runtime_error("the probe's fill fails");
        ++probe_.filled;
        inner_->fill(channel);
    }

private:
    FillProbe& probe_;
    std::unique_ptr<ChannelFill> inner_;
};

FillResources probing(FillProbe& probe, CountingResource* memory = nullptr, const CountingResource* watch = nullptr)
{
    FillResources r;
    if (memory) r.memory = memory;
    r.channelFill = [&probe, watch](const float* mask, ColourSize size) -> std::unique_ptr<ChannelFill> {
        probe.maskSeen.assign(mask, mask + size.pixels());
        if (watch) probe.liveAtFill = watch->live;
        return std::make_unique<ProbeFill>(probe, zembrix::harmonicChannelFill(mask, size));
    };
    return r;
}

// Runs the fill step on plain vectors: `planes` holds 3N floats, `mask` N.
std::vector<float> fill(ColourSize size, const std::vector<float>& planes, const std::vector<float>& mask,
                        std::ostream* debug = nullptr, const FillResources& resources = {})
{
    std::vector<float> out(planes.size(), -12345.0f);
    FillIO io;
    io.source = [&] { return FillSource{planes.data(), mask.data()}; };
    io.destination = [&] { return out.data(); };
    zembrix::fillCorrection(size, io, debug, resources);
    return out;
}

std::vector<float> ramp(size_t n, float scale)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 37) % 101) / 101.0f + 0.1f;
    return v;
}

}  // namespace

TEST(FillCorrection, ConstantSurroundingsFillTheHoleWithTheirValue)
{
    const ColourSize size{9, 7};
    const size_t n = 63;
    std::vector<float> planes(3 * n), mask(n, 0.0f);
    for (size_t k = 0; k < 3; ++k)
        for (size_t p = 0; p < n; ++p) planes[k * n + p] = 0.5f + 0.25f * k;
    for (int y = 2; y <= 4; ++y)
        for (int x = 3; x <= 5; ++x) {
            mask[static_cast<size_t>(y * 9 + x)] = 1.0f;
            for (size_t k = 0; k < 3; ++k) planes[k * n + static_cast<size_t>(y * 9 + x)] = 100.0f;  // overwritten
        }
    const std::vector<float> out = fill(size, planes, mask);
    for (size_t k = 0; k < 3; ++k)
        for (size_t p = 0; p < n; ++p) EXPECT_NEAR(out[k * n + p], 0.5f + 0.25f * k, 1e-6) << k << " " << p;
}

TEST(FillCorrection, EachChannelIsFilledFromItsOwnPlaneWithTheHarmonicFill)
{
    const ColourSize size{11, 8};
    const size_t n = 88;
    const std::vector<float> planes = ramp(3 * n, 2.0f);
    std::vector<float> mask(n, 0.0f);
    for (size_t p : {size_t{2 * 11 + 3}, size_t{2 * 11 + 4}, size_t{3 * 11 + 4}, size_t{5 * 11 + 8}}) mask[p] = 0.7f;
    const std::vector<float> out = fill(size, planes, mask);

    const dirichlet::Fill::Coords coords = dirichlet::Fill::findCoords<float>(mask.data(), 11, 8, 1);
    dirichlet::Fill reference(coords, 11, 8, false);
    for (size_t k = 0; k < 3; ++k) {
        std::vector<float> plane(planes.begin() + static_cast<long>(k * n),
                                 planes.begin() + static_cast<long>((k + 1) * n));
        reference(plane.data(), 1);
        for (size_t p = 0; p < n; ++p) EXPECT_EQ(out[k * n + p], plane[p]) << k << " " << p;
    }
    // The isolated pixel at (5, 8) holds the mean of its four neighbours.
    const size_t p = 5 * 11 + 8;
    EXPECT_NEAR(out[p], (planes[p - 1] + planes[p + 1] + planes[p - 11] + planes[p + 11]) / 4.0f, 1e-6);
}

TEST(FillCorrection, MaskedPixelsOfTheOutermostRowsAndColumnsKeepTheirValues)
{
    const ColourSize size{7, 6};
    const size_t n = 42;
    const std::vector<float> planes = ramp(3 * n, 1.0f);
    const std::vector<float> mask(n, 1.0f);  // everything masked
    const std::vector<float> out = fill(size, planes, mask);
    for (size_t k = 0; k < 3; ++k)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 7; ++x) {
                const size_t i = k * n + static_cast<size_t>(y * 7 + x);
                if (y == 0 || y == 5 || x == 0 || x == 6)
                    EXPECT_EQ(out[i], planes[i]) << "border " << k << " " << y << " " << x;
                else
                    EXPECT_NE(out[i], planes[i]) << "interior " << k << " " << y << " " << x;
            }
}

TEST(FillCorrection, AtMostTwoRowsOrColumnsFillNothing)
{
    for (const ColourSize size :
         {ColourSize{9, 2}, ColourSize{2, 9}, ColourSize{1, 5}, ColourSize{5, 1}, ColourSize{2, 2}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const size_t n = static_cast<size_t>(size.pixels());
        const std::vector<float> planes = ramp(3 * n, 3.0f);
        const std::vector<float> mask(n, 1.0f);
        EXPECT_EQ(fill(size, planes, mask), planes);
    }
}

TEST(FillCorrection, TakesFourBuffersOfNFloatsAndReleasesThem)
{
    const ColourSize size{13, 5};
    const size_t n = 65;
    CountingResource memory;
    FillProbe probe;
    const std::vector<float> planes = ramp(3 * n, 1.0f);
    std::vector<float> mask(n, 0.0f);
    mask[2 * 13 + 6] = 1.0f;
    fill(size, planes, mask, nullptr, probing(probe, &memory, &memory));
    EXPECT_EQ(memory.sizes, std::vector<size_t>(4, n * sizeof(float)));
    EXPECT_EQ(probe.liveAtFill, 4) << "all four buffers exist when the fill is prepared";
    EXPECT_EQ(probe.maskSeen, mask) << "the mask buffer holds the mask";
    EXPECT_EQ(probe.built, 1) << "one fill per call, for all three channels";
    EXPECT_EQ(probe.filled, 3);
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(memory.live, 0);
    EXPECT_EQ(memory.liveBytes, 0u);
}

TEST(FillCorrection, AFailureAnywhereReleasesTheBuffersAndTheFill)
{
    const ColourSize size{6, 6};
    const size_t n = 36;
    const std::vector<float> planes = ramp(3 * n, 1.0f);
    const std::vector<float> mask(n, 1.0f);

    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE("the fill of channel " + std::to_string(failAt) + " fails");
        CountingResource memory;
        FillProbe probe;
        probe.failAt = failAt;
        bool destinationAsked = false;
        std::vector<float> out(3 * n);
        FillIO io;
        io.source = [&] { return FillSource{planes.data(), mask.data()}; };
        io.destination = [&] {
            destinationAsked = true;
            return out.data();
        };
        EXPECT_THROW(zembrix::fillCorrection(size, io, nullptr, probing(probe, &memory)), std::runtime_error);
        EXPECT_EQ(memory.sizes.size(), 4u);
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(probe.built, 1);
        EXPECT_EQ(probe.destroyed, 1);
        EXPECT_FALSE(destinationAsked);
    }
    for (int refuseAt : {0, 1, 2, 3}) {
        SCOPED_TRACE("allocation " + std::to_string(refuseAt) + " is refused");
        CountingResource memory(refuseAt);
        FillProbe probe;
        EXPECT_THROW(fill(size, planes, mask, nullptr, probing(probe, &memory)), std::bad_alloc);
        EXPECT_EQ(memory.sizes.size(), static_cast<size_t>(refuseAt));
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(probe.built, 0);
    }
    {
        SCOPED_TRACE("preparing the fill fails");
        CountingResource memory;
        FillResources r;
        r.memory = &memory;
        r.channelFill = [](const float*, ColourSize) -> std::unique_ptr<ChannelFill> { throw std::bad_alloc(); };
        EXPECT_THROW(fill(size, planes, mask, nullptr, r), std::bad_alloc);
        EXPECT_EQ(memory.live, 0);
        r.channelFill = [](const float*, ColourSize) { return std::unique_ptr<ChannelFill>(); };
        EXPECT_THROW(fill(size, planes, mask, nullptr, r), std::runtime_error);
        EXPECT_EQ(memory.live, 0);
    }
    {
        SCOPED_TRACE("the source or the destination fails");
        CountingResource memory;
        FillProbe probe;
        FillIO io;
        io.source = []() -> FillSource { throw std::runtime_error("no planes"); };
        io.destination = []() -> float* { return nullptr; };
        EXPECT_THROW(zembrix::fillCorrection(size, io, nullptr, probing(probe, &memory)), std::runtime_error);
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(probe.built, 0);
        io.source = [&] { return FillSource{planes.data(), mask.data()}; };
        io.destination = []() -> float* { throw std::runtime_error("no tensor"); };
        EXPECT_THROW(zembrix::fillCorrection(size, io, nullptr, probing(probe, &memory)), std::runtime_error);
        EXPECT_EQ(memory.live, 0);
        EXPECT_EQ(probe.built, 1);
        EXPECT_EQ(probe.destroyed, 1);
    }
}

TEST(FillCorrection, PrintsItsLinesInOrderWithMillisecondTimings)
{
    const ColourSize size{8, 8};
    const size_t n = 64;
    std::ostringstream out;
    std::vector<float> mask(n, 0.0f);
    mask[3 * 8 + 3] = 1.0f;
    fill(size, ramp(3 * n, 1.0f), mask, &out);
    const std::regex expected(ztest::kFillLogLines);
    EXPECT_TRUE(std::regex_match(out.str(), expected)) << out.str();

    // Without a stream nothing is printed anywhere, and the fill is the same.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::vector<float> quiet = fill(size, ramp(3 * n, 1.0f), mask, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(quiet, fill(size, ramp(3 * n, 1.0f), mask, &out));
}

TEST(FillCorrection, TheHarmonicFillSkipsTheBorderAndFillsEveryOtherMaskedPixel)
{
    const ColourSize size{5, 4};
    std::vector<float> mask(20, 0.0f);
    mask[0] = 1.0f;                  // corner: never filled
    mask[1 * 5 + 2] = std::nan("");  // NaN marks a pixel
    mask[2 * 5 + 3] = 1e-6f;         // however small
    mask[2 * 5 + 1] = -0.0f;         // -0 does not
    std::unique_ptr<ChannelFill> f = zembrix::harmonicChannelFill(mask.data(), size);
    std::vector<float> channel(20, 1.0f);
    channel[1 * 5 + 2] = channel[2 * 5 + 3] = channel[2 * 5 + 1] = channel[0] = 9.0f;
    f->fill(channel.data());
    EXPECT_EQ(channel[0], 9.0f);
    EXPECT_EQ(channel[2 * 5 + 1], 9.0f);
    EXPECT_NE(channel[1 * 5 + 2], 9.0f);
    EXPECT_NE(channel[2 * 5 + 3], 9.0f);
}
