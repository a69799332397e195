// The sRGB tables of 8- and 16-bit files against the curve, value for value: every code
// read, and every float written where the curve's code can change.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/PixelConventions.h"
#include "cli/SrgbTables.h"

using namespace zcli;

namespace {

const OIIO::TypeDesc kTypes[] = {OIIO::TypeDesc::UINT8, OIIO::TypeDesc::UINT16};

unsigned top(OIIO::TypeDesc t) { return t == OIIO::TypeDesc::UINT8 ? 255u : 65535u; }

float floatOf(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// OpenImageIO's bulk conversion of floats to codes, as its writers convert a strip.
std::vector<unsigned> codes(const std::vector<float>& values, OIIO::TypeDesc t)
{
    std::vector<unsigned> out(values.size());
    if (t == OIIO::TypeDesc::UINT8) {
        std::vector<std::uint8_t> c(values.size());
        OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, values.data(), t, c.data(), static_cast<int>(values.size()));
        out.assign(c.begin(), c.end());
    } else {
        std::vector<std::uint16_t> c(values.size());
        OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, values.data(), t, c.data(), static_cast<int>(values.size()));
        out.assign(c.begin(), c.end());
    }
    return out;
}

}  // namespace

TEST(SrgbTables, EveryCodeReadsAsTheCurveGivesOpenImageIOsFloat)
{
    for (OIIO::TypeDesc t : kTypes) {
        SCOPED_TRACE(t.c_str());
        const unsigned n = top(t) + 1;
        std::vector<std::uint16_t> wide(n);
        for (unsigned k = 0; k < n; ++k) wide[k] = static_cast<std::uint16_t>(k);
        std::vector<std::uint8_t> narrow(wide.begin(), wide.end());
        std::vector<float> asRead(n);
        OIIO::convert_pixel_values(t, t == OIIO::TypeDesc::UINT8 ? static_cast<const void*>(narrow.data()) : wide.data(),
                                   OIIO::TypeDesc::FLOAT, asRead.data(), static_cast<int>(n));
        const std::vector<float>& stored = decodeTable(t, false);
        const std::vector<float>& linear = decodeTable(t, true);
        ASSERT_EQ(stored.size(), n);
        ASSERT_EQ(linear.size(), n);
        for (unsigned k = 0; k < n; ++k) {
            ASSERT_EQ(std::memcmp(&stored[k], &asRead[k], sizeof(float)), 0) << k;
            const float curve = static_cast<float>(srgbToLinear(asRead[k]));
            ASSERT_EQ(std::memcmp(&linear[k], &curve, sizeof(float)), 0) << k;
        }
    }
}

TEST(SrgbTables, EveryFloatWritesAsTheCurvesCode)
{
    // The reference is what the writer did value by value: the curve in double, rounded
    // to float, converted by OpenImageIO in bulk. (Converted alone, as the last few
    // values of a strip are, OpenImageIO rounds the one float 0.5/255 up instead of
    // down, so a code written through the curve depended on its place in the strip; the
    // table gives the bulk code everywhere.)
    for (OIIO::TypeDesc t : kTypes) {
        SCOPED_TRACE(t.c_str());
        const SrgbEncoder& encode = srgbEncoder(t);
        const std::vector<float>& thresholds = encode.thresholds();
        ASSERT_EQ(thresholds.size(), top(t) + 1);

        // Each code's float converts to that code in bulk and alone.
        EXPECT_EQ(encode(0.0f), 0.0f);
        for (unsigned k = 1; k <= top(t); ++k) {
            const float e = encode(thresholds[k]);
            ASSERT_EQ(oiioCode(e, t), k);
            ASSERT_EQ(codes({e}, t)[0], k);
        }
        // Each threshold is where the curve's code starts: below it, the code before.
        std::vector<float> at, below;
        for (unsigned k = 1; k <= top(t); ++k) {
            at.push_back(thresholds[k]);
            below.push_back(std::nextafter(thresholds[k], -1.0f));
        }
        auto curve = [](std::vector<float> v) {
            for (float& x : v) x = static_cast<float>(linearToSrgb(x));
            return v;
        };
        auto table = [&](std::vector<float> v) {
            for (float& x : v) x = encode(x);
            return v;
        };
        EXPECT_EQ(codes(table(at), t), codes(curve(at), t));
        EXPECT_EQ(codes(table(below), t), codes(curve(below), t));
        for (unsigned k = 1; k <= top(t); ++k) ASSERT_EQ(codes(curve({at[k - 1]}), t)[0], k) << k;

        // Values the curve sends to the ends, and those that are no number.
        const float inf = std::numeric_limits<float>::infinity();
        const std::vector<float> ends = {-inf, -1.0f, -1e-30f, -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(),
                                         1.0f, std::nextafter(1.0f, 2.0f), 2.0f, 1e30f, inf,
                                         std::numeric_limits<float>::quiet_NaN()};
        EXPECT_EQ(codes(table(ends), t), codes(curve(ends), t));
    }

    // Every float from 2^-9 to 1, the range that holds the curve's bend (0.0031308) and
    // every 8-bit code but the first, and most 16-bit codes. Below it the curve is a
    // multiplication, whose code never falls as the value grows, so the thresholds
    // checked above settle every float there.
    const std::uint32_t first = 0x3B000000u, last = 0x3F800000u;
    const std::size_t batch = 1 << 16;
    std::vector<float> values;
    const SrgbEncoder& eight = srgbEncoder(OIIO::TypeDesc::UINT8);
    const SrgbEncoder& sixteen = srgbEncoder(OIIO::TypeDesc::UINT16);
    for (std::uint32_t b = first; b <= last; b += static_cast<std::uint32_t>(batch)) {
        values.clear();
        for (std::uint32_t k = b; k < b + batch && k <= last; ++k) values.push_back(floatOf(k));
        std::vector<float> curve(values.size()), t8(values.size()), t16(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            curve[i] = static_cast<float>(linearToSrgb(values[i]));
            t8[i] = eight(values[i]);
            t16[i] = sixteen(values[i]);
        }
        const std::vector<unsigned> ref8 = codes(curve, OIIO::TypeDesc::UINT8), got8 = codes(t8, OIIO::TypeDesc::UINT8);
        const std::vector<unsigned> ref16 = codes(curve, OIIO::TypeDesc::UINT16),
                                    got16 = codes(t16, OIIO::TypeDesc::UINT16);
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(got8[i], ref8[i]) << "8 bit, " << values[i];
            ASSERT_EQ(got16[i], ref16[i]) << "16 bit, " << values[i];
        }
    }
}
