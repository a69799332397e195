// The matte operations on their own: Gaussian kernels, the diamond dilation and the
// separable blur.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "render/MatteOps.h"

using zembrix::blurMatte;
using zembrix::blurTaps;
using zembrix::dilateMatte;
using zembrix::gaussianKernel1D;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

std::vector<float> values(const at::Tensor& t)
{
    at::Tensor c = t.contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

struct Point {
    int64_t row, column;
    float value;
};

// A grey matte of a few distinct values on 0, two of them on the border and two close
// enough for their diamonds to overlap.
const Point kPoints[] = {{45, 50, 0.5f}, {44, 53, 0.6f}, {3, 7, 0.8f}, {90, 100, 0.3f}, {0, 97, 1.0f}};

at::Tensor sparseMatte()
{
    at::Tensor m = at::zeros({1, 1, 91, 101});
    for (const Point& p : kPoints) m[0][0][p.row][p.column] = p.value;
    return m;
}

// The grey-scale dilation of sparseMatte by the diamond |dx| + |dy| <= r.
at::Tensor diamondDilation(int64_t r)
{
    at::Tensor out = at::zeros({1, 1, 91, 101});
    auto dst = out.accessor<float, 4>();
    for (int64_t y = 0; y < 91; ++y)
        for (int64_t x = 0; x < 101; ++x)
            for (const Point& p : kPoints)
                if (std::abs(p.row - y) + std::abs(p.column - x) <= r)
                    dst[0][0][y][x] = std::max(dst[0][0][y][x], p.value);
    return out;
}

}  // namespace

TEST(GaussianKernel, HasItsTapsSymmetricAndNormalised)
{
    at::Tensor k3 = gaussianKernel1D(3, true);
    EXPECT_EQ(k3.sizes(), at::IntArrayRef({1, 1, 1, 3}));
    EXPECT_EQ(k3.scalar_type(), at::kFloat);
    std::vector<float> v3 = values(k3);
    EXPECT_NEAR(v3[0], 0.010868f, 1e-6);
    EXPECT_NEAR(v3[1], 0.978265f, 1e-6);
    EXPECT_NEAR(v3[2], 0.010868f, 1e-6);

    at::Tensor k51 = gaussianKernel1D(51, false);
    EXPECT_EQ(k51.sizes(), at::IntArrayRef({1, 1, 51, 1}));
    EXPECT_NEAR(values(k51)[25], 0.04798f, 1e-5);

    for (int n : {3, 5, 7, 51, 101}) {
        for (bool horizontal : {true, false}) {
            std::vector<float> v = values(gaussianKernel1D(n, horizontal));
            ASSERT_EQ(v.size(), static_cast<size_t>(n));
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                sum += v[i];
                EXPECT_EQ(v[i], v[n - 1 - i]) << n << " taps, tap " << i;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6) << n << " taps";
            // The end taps lie at 3 sigma.
            EXPECT_NEAR(v[0] / v[n / 2], std::exp(-4.5), 1e-6) << n << " taps";
        }
    }

    for (int bad : {-3, 0, 1, 2, 4, 50}) EXPECT_THROW(gaussianKernel1D(bad, true), std::exception) << bad << " taps";
}

TEST(DilateMatte, IsADiamondOfRadiusCeilWPlusCeilH)
{
    struct Case {
        float w, h;
        int radius;
    };
    const Case cases[] = {
        {0, 0, 0},    {-1, -1, 0},  {kNaN, kNaN, 0}, {0.5f, 0, 1},      {0, 0.5f, 1},     {2.5f, 0, 3},
        {1, 1, 2},    {2, 0, 2},    {0, 2, 2},       {-3, 2, 2},        {kNaN, 1, 1},     {1.2f, 2.7f, 5},
        {0.01f, 0.01f, 2},          {40, 0, 40},     {0, 40, 40},       {20, 20, 40},     {39.5f, 0.5f, 41},
        {40, 40, 80},
        // Past 190 steps every pixel holds the matte's maximum, also for amounts no loop could count up to.
        {kInf, 0, 190}, {3e9f, 3e9f, 190}, {kInf, kInf, 190},
    };
    const at::Tensor m = sparseMatte();
    for (const Case& c : cases) {
        at::Tensor d = dilateMatte(m, c.w, c.h);
        ASSERT_EQ(d.sizes(), m.sizes());
        EXPECT_EQ(values(d), values(diamondDilation(c.radius)))
            << "dilation (" << c.w << ", " << c.h << "), radius " << c.radius;
    }
    // The matte handed in is not changed.
    EXPECT_EQ(values(m), values(sparseMatte()));
}

namespace {

// The cross steps as the tensor library's own max pools and maximum give them.
at::Tensor tensorSteps(at::Tensor m, int64_t steps)
{
    for (int64_t i = 0; i < steps; ++i)
        m = at::max(at::max_pool2d(m, {1, 3}, {1, 1}, {0, 1}, {1, 1}, false),
                    at::max_pool2d(m, {3, 1}, {1, 1}, {1, 0}, {1, 1}, false));
    return m;
}

// A repeatable value in [0, 1) for element i.
float noise(int64_t i)
{
    const double v = std::sin(static_cast<double>(i) * 12.9898) * 43758.5453;
    return static_cast<float>(v - std::floor(v));
}

at::Tensor matteOf(at::IntArrayRef sizes, const std::function<float(int64_t i, int64_t row, int64_t col)>& value)
{
    at::Tensor m = at::empty(sizes);
    const int64_t rows = m.size(-2), cols = m.size(-1);
    float* p = m.data_ptr<float>();
    for (int64_t i = 0; i < m.numel(); ++i) p[i] = value(i, (i / cols) % rows, i % cols);
    return m;
}

}  // namespace

TEST(DilateMatte, GivesTheTensorStepsValuesBitForBit)
{
    // Soft values on a patch off the centre (the rest +0), values of every sign with
    // infinities, shapes down to one pixel, rows long enough for whole groups of lanes
    // with odd ends, more than one plane, and more steps than the matte needs.
    const auto patch = [](int64_t i, int64_t row, int64_t col) {
        return row >= 3 && row < 11 && col >= 1 && col < 9 ? (noise(i) < 0.3f ? 0.0f : noise(i)) : 0.0f;
    };
    const auto signed_ = [](int64_t i, int64_t, int64_t) {
        const float n = noise(i);
        return n < 0.05f ? -kInf : n > 0.95f ? kInf : 4.0f * n - 2.0f;
    };
    const auto sparse = [](int64_t i, int64_t, int64_t) { return noise(i) < 0.02f ? noise(i + 7) : 0.0f; };
    struct Case {
        const char* name;
        at::Tensor matte;
        float w, h;
    };
    const Case cases[] = {
        {"soft patch", matteOf({1, 1, 37, 53}, patch), 3, 2},
        {"soft patch, one step", matteOf({1, 1, 37, 53}, patch), 0.5f, 0},
        {"every sign, infinities", matteOf({1, 1, 19, 23}, signed_), 4, 1},
        {"one pixel", matteOf({1, 1, 1, 1}, signed_), 2, 0},
        {"one row", matteOf({1, 1, 1, 40}, signed_), 3, 0},
        {"one column", matteOf({1, 1, 40, 1}, signed_), 0, 3},
        {"two by two", matteOf({1, 1, 2, 2}, signed_), 1, 1},
        {"long rows, odd ends", matteOf({1, 1, 9, 71}, sparse), 2, 3},
        {"three planes", matteOf({3, 16, 21}, sparse), 5, 0},
        {"all +0", at::zeros({1, 1, 8, 9}), 3, 3},
        {"past the whole matte", matteOf({1, 1, 10, 12}, sparse), 30, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const at::Tensor before = c.matte.clone();
        const at::Tensor got = dilateMatte(c.matte, c.w, c.h);
        const int64_t steps = static_cast<int64_t>(std::ceil(std::max(c.w, 0.0f))) +
                              static_cast<int64_t>(std::ceil(std::max(c.h, 0.0f)));
        const at::Tensor want = tensorSteps(c.matte, steps);
        ASSERT_EQ(got.sizes(), want.sizes());
        EXPECT_TRUE(at::equal(got.contiguous().view(at::kInt), want.contiguous().view(at::kInt)));
        EXPECT_TRUE(at::equal(c.matte.view(at::kInt), before.view(at::kInt))) << "the matte handed in changed";
    }

    // NaN spreads as the tensor steps spread it.
    at::Tensor withNaN = matteOf({1, 1, 12, 15}, sparse);
    withNaN[0][0][4][6] = kNaN;
    withNaN[0][0][0][14] = kNaN;
    const at::Tensor got = dilateMatte(withNaN, 2, 1);
    const at::Tensor want = tensorSteps(withNaN, 3);
    EXPECT_TRUE(at::equal(at::isnan(got), at::isnan(want)));
    EXPECT_TRUE(at::equal(at::nan_to_num(got, 5.0), at::nan_to_num(want, 5.0)));
}

TEST(BlurTaps, ComeFromTheAmountAndAreOddAndAtLeast3)
{
    const std::pair<float, int> cases[] = {
        {0.0f, 3}, {-5.0f, 3}, {kNaN, 3}, {0.8f, 3}, {1.2f, 3}, {1.5f, 3}, {1.59f, 3},
        {1.6f, 5}, {2.0f, 5},  {2.4f, 7}, {2.8f, 7}, {3.0f, 7}, {20.0f, 51}, {100.0f, 251},
    };
    for (const auto& c : cases) EXPECT_EQ(blurTaps(c.first), c.second) << "amount " << c.first;
    EXPECT_THROW(blurTaps(kInf), std::out_of_range);
    EXPECT_THROW(blurTaps(1e12f), std::out_of_range);
}

TEST(BlurMatte, BlursEachAxisWithItsOwnKernelAndReplicatesTheEdges)
{
    std::vector<std::pair<int, bool>> asked;
    zembrix::KernelSource kernels = [&](int n, bool horizontal) {
        asked.emplace_back(n, horizontal);
        return gaussianKernel1D(n, horizontal);
    };

    // An impulse spreads into the outer product of the vertical and horizontal kernels.
    at::Tensor impulse = at::zeros({1, 1, 11, 15});
    impulse[0][0][5][7] = 1.0f;
    at::Tensor b = blurMatte(impulse, 2.4f, 0.0f, kernels, nullptr);
    EXPECT_EQ(asked, (std::vector<std::pair<int, bool>>{{7, true}, {3, false}}));
    ASSERT_EQ(b.sizes(), impulse.sizes());
    std::vector<float> kx = values(gaussianKernel1D(7, true));
    std::vector<float> ky = values(gaussianKernel1D(3, false));
    auto out = b.accessor<float, 4>();
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 15; ++x) {
            float expected = (std::abs(y - 5) <= 1 && std::abs(x - 7) <= 3) ? ky[y - 4] * kx[x - 4] : 0.0f;
            EXPECT_NEAR(out[0][0][y][x], expected, 1e-7) << "row " << y << ", column " << x;
        }

    // Kernels much wider than the matte: replicated edges keep a constant matte constant,
    // and a left half of ones keeps its outer column at 1.
    at::Tensor constant = at::full({1, 1, 9, 13}, 0.7f);
    for (float v : values(blurMatte(constant, 20.0f, 20.0f, kernels, nullptr))) EXPECT_NEAR(v, 0.7f, 1e-6);

    at::Tensor halves = at::zeros({1, 1, 6, 20});
    halves.narrow(3, 0, 10).fill_(1.0f);
    at::Tensor bh = blurMatte(halves, 4.0f, 20.0f, kernels, nullptr);
    auto h = bh.accessor<float, 4>();
    for (int y = 0; y < 6; ++y) {
        EXPECT_NEAR(h[0][0][y][0], 1.0f, 1e-6) << "row " << y;
        EXPECT_NEAR(h[0][0][y][19], 0.0f, 1e-6) << "row " << y;
        EXPECT_NEAR(h[0][0][y][9] + h[0][0][y][10], 1.0f, 1e-6) << "row " << y;
    }
}

TEST(BlurMatte, PrintsItsDebugLines)
{
    std::ostringstream log;
    at::Tensor b = blurMatte(at::zeros({1, 1, 4, 5}), 20.0f, 0.0f, gaussianKernel1D, &log);
    EXPECT_EQ(log.str(),
              "Blurring the matte, amountX 51\n"
              "Blurring the matte, amountY 3\n"
              "kernelX sizes [1, 1, 1, 51]\n"
              "kernelY sizes [1, 1, 3, 1]\n"
              "Padded before conv2d, tensor_mask sizes [1, 1, 6, 55]\n"
              "Done with conv2d, tensor_mask sizes [1, 1, 4, 5]\n");
    EXPECT_EQ(b.sizes(), at::IntArrayRef({1, 1, 4, 5}));
}
