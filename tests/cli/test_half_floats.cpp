// The tool's own conversions of half-float files against OpenImageIO's, bit for bit: every
// half as read, and floats as written wherever the rounding decides.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "cli/PixelConventions.h"

using namespace zcli;

TEST(HalfFloats, EveryHalfReadsAsOpenImageIOReadsIt)
{
    std::vector<std::uint16_t> halves(65536);
    for (std::uint32_t k = 0; k < halves.size(); ++k) halves[k] = static_cast<std::uint16_t>(k);
    // Floats compared as their bits, so that NaNs compare too.
    std::vector<std::uint32_t> theirs(halves.size());
    ASSERT_TRUE(OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, halves.data(), OIIO::TypeDesc::FLOAT, theirs.data(),
                                           static_cast<int>(halves.size())));
    for (std::uint32_t k = 0; k < halves.size(); ++k) {
        const float ours = halfToFloat(Imath::half(Imath::half::FromBits, halves[k]));
        std::uint32_t bits;
        std::memcpy(&bits, &ours, sizeof bits);
        ASSERT_EQ(bits, theirs[k]) << "half 0x" << std::hex << k;
    }
}

TEST(HalfFloats, FloatsWriteAsOpenImageIOWritesThem)
{
    std::vector<float> values;
    // Between each finite half and the next one away from zero: the float halfway (a tie,
    // which goes to the even one) and its neighbours on either side.
    for (std::uint32_t k = 0; k < 65536; ++k) {
        if ((k & 0x7fff) >= 0x7bff) continue;  // the largest half, infinities and NaNs: below
        const double a = halfToFloat(Imath::half(Imath::half::FromBits, static_cast<std::uint16_t>(k)));
        const double b = halfToFloat(Imath::half(Imath::half::FromBits, static_cast<std::uint16_t>(k + 1)));
        const float tie = static_cast<float>((a + b) / 2);  // exact: a half has 11 bits, a float 24
        values.insert(values.end(), {tie, std::nextafter(tie, -INFINITY), std::nextafter(tie, INFINITY)});
    }
    // Across every float: an odd stride meets every exponent of both signs, denormals and
    // NaNs of many payloads included.
    std::vector<std::uint32_t> spread;
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) spread.push_back(static_cast<std::uint32_t>(bits));
    // NaNs whose payload lies only in the bits a half drops, and one in those it keeps.
    spread.insert(spread.end(), {0x7f800001u, 0xffc00001u, 0x7f802000u});
    const size_t first = values.size();
    values.resize(first + spread.size());
    std::memcpy(values.data() + first, spread.data(), spread.size() * sizeof(float));
    const float edges[] = {
        0.0f, -0.0f, INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN(),
        65504.0f, -65504.0f, 65519.996f, 65520.0f, -65520.0f, 1e10f, std::numeric_limits<float>::max(),
        std::ldexp(1.0f, -24), std::ldexp(1.0f, -25), std::nextafter(std::ldexp(1.0f, -25), 1.0f), std::ldexp(1.0f, -26),
        std::ldexp(1.0f, -14), std::nextafter(std::ldexp(1.0f, -14), 0.0f), std::numeric_limits<float>::denorm_min(),
    };
    values.insert(values.end(), std::begin(edges), std::end(edges));

    std::vector<std::uint16_t> theirs(values.size());
    ASSERT_TRUE(OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, values.data(), OIIO::TypeDesc::HALF, theirs.data(),
                                           static_cast<int>(values.size())));
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(floatToHalf(values[i]).bits(), theirs[i]) << "value " << i << ": " << std::hexfloat << values[i];
}
