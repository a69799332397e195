#include "cli/SrgbTables.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <OpenImageIO/imageio.h>

#include "cli/PixelConventions.h"

namespace zcli {
namespace {

unsigned maxCode(OIIO::TypeDesc type) { return type == OIIO::TypeDesc::UINT8 ? 255u : 65535u; }

void requireTables(OIIO::TypeDesc type)
{
    if (!hasSrgbTables(type)) throw std::invalid_argument(std::string("no sRGB tables for ") + type.c_str());
}

std::uint32_t bitsOf(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

float floatOf(std::uint32_t b)
{
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

unsigned encodedCode(float linear, OIIO::TypeDesc type)
{
    return oiioCode(static_cast<float>(linearToSrgb(linear)), type);
}

}  // namespace

bool hasSrgbTables(OIIO::TypeDesc type) { return type == OIIO::TypeDesc::UINT8 || type == OIIO::TypeDesc::UINT16; }

unsigned oiioCode(float value, OIIO::TypeDesc type)
{
    // Four at once: OpenImageIO converts runs of four with its vector code, and only a
    // run's last few values one by one.
    const float in[4] = {value, value, value, value};
    if (type == OIIO::TypeDesc::UINT8) {
        std::uint8_t out[4];
        OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, in, type, out, 4);
        return out[0];
    }
    std::uint16_t out[4];
    OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, in, type, out, 4);
    return out[0];
}

const std::vector<float>& decodeTable(OIIO::TypeDesc type, bool linear)
{
    requireTables(type);
    static std::once_flag once;
    static std::vector<float> tables[4];  // uint8 as stored, uint8 linear, uint16 ..., uint16 ...
    std::call_once(once, [] {
        for (int t = 0; t < 2; ++t) {
            const OIIO::TypeDesc codeType = t == 0 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
            const unsigned n = maxCode(codeType) + 1;
            std::vector<std::uint16_t> codes(n);
            for (unsigned k = 0; k < n; ++k) codes[k] = static_cast<std::uint16_t>(k);
            std::vector<std::uint8_t> bytes(codes.begin(), codes.end());
            std::vector<float>& stored = tables[2 * t];
            stored.resize(n);
            OIIO::convert_pixel_values(codeType, t == 0 ? static_cast<const void*>(bytes.data()) : codes.data(),
                                       OIIO::TypeDesc::FLOAT, stored.data(), static_cast<int>(n));
            std::vector<float>& lin = tables[2 * t + 1];
            lin.resize(n);
            for (unsigned k = 0; k < n; ++k) lin[k] = static_cast<float>(srgbToLinear(stored[k]));
        }
    });
    return tables[2 * (type == OIIO::TypeDesc::UINT8 ? 0 : 1) + (linear ? 1 : 0)];
}

SrgbEncoder::SrgbEncoder(OIIO::TypeDesc type)
{
    requireTables(type);
    const unsigned top = maxCode(type);
    thresholds_.assign(top + 1, 0.0f);
    codes_.assign(top + 1, 0.0f);
    for (unsigned k = 0; k <= top; ++k) {
        codes_[k] = static_cast<float>(k) / static_cast<float>(top);
        if (oiioCode(codes_[k], type) != k) throw std::logic_error("no float converts to every code");
    }
    // The code the curve gives never falls as the value grows, so code k starts at one
    // float: found by bisection over the bit patterns of positive floats (ordered as the
    // values are), from a bracket around the curve's own inverse.
    for (unsigned k = 1; k <= top; ++k) {
        const float guess = static_cast<float>(srgbToLinear((k - 0.5) / top));
        std::uint32_t lo = bitsOf(guess), hi = lo;
        for (std::uint32_t step = 1; encodedCode(floatOf(lo), type) >= k; step *= 2) lo = lo > step ? lo - step : 0;
        for (std::uint32_t step = 1; encodedCode(floatOf(hi), type) < k; step *= 2) hi += step;
        // Now code(lo) < k <= code(hi), unless lo reached 0 with code(0) >= k, which the
        // curve never gives for k >= 1.
        while (hi - lo > 1) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (encodedCode(floatOf(mid), type) >= k) hi = mid;
            else lo = mid;
        }
        thresholds_[k] = floatOf(hi);
    }
}

const SrgbEncoder& srgbEncoder(OIIO::TypeDesc type)
{
    requireTables(type);
    if (type == OIIO::TypeDesc::UINT8) {
        static const SrgbEncoder eight(OIIO::TypeDesc::UINT8);
        return eight;
    }
    static const SrgbEncoder sixteen(OIIO::TypeDesc::UINT16);
    return sixteen;
}

}  // namespace zcli
