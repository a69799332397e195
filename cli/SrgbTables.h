#pragma once

// The sRGB transfer of 8- and 16-bit files through tables. They give exactly what the
// curve of PixelConventions gives on the values OpenImageIO's own conversions hand over
// and take back, so a table read or write holds the same pixels as one through the curve
// value by value.

#include <cstdint>
#include <vector>

#include <OpenImageIO/typedesc.h>

namespace zcli {

// True for the integer types the tables cover: UINT8 and UINT16.
bool hasSrgbTables(OIIO::TypeDesc type);

// Code values of `type` to floats: `linear` through the sRGB curve, else as OpenImageIO
// converts them (for alpha). One float per code.
const std::vector<float>& decodeTable(OIIO::TypeDesc type, bool linear);

// Scene-linear floats to the float whose conversion to `type` by OpenImageIO gives the
// code the sRGB curve gives for it. NaN gives 0, as the curve's NaN converts.
class SrgbEncoder {
public:
    explicit SrgbEncoder(OIIO::TypeDesc type);

    float operator()(float linear) const
    {
        if (!(linear >= thresholds_[1])) return 0.0f;
        // The code is the number of thresholds at or below the value.
        std::size_t lo = 1, hi = thresholds_.size();
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (linear >= thresholds_[mid]) lo = mid;
            else hi = mid;
        }
        return codes_[lo];
    }

    // thresholds()[k], k >= 1: the least float the curve encodes as code k or above.
    const std::vector<float>& thresholds() const { return thresholds_; }

private:
    std::vector<float> thresholds_;  // [0] unused
    std::vector<float> codes_;       // per code, a float that converts to it
};

// The encoder of `type`, built once per process.
const SrgbEncoder& srgbEncoder(OIIO::TypeDesc type);

// OpenImageIO's conversion of floats to `type`'s code values, as its bulk conversion
// (the one its writers use) does it.
unsigned oiioCode(float value, OIIO::TypeDesc type);

}  // namespace zcli
