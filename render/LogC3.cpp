#include "render/LogC3.h"

namespace zembrix {

namespace {

// Past this magnitude the products below overflow to infinities, which a network's layers
// turn into NaN. Such values are far beyond any light, so they (and the infinities)
// encode as the limit does; everything within it encodes bit for bit as before.
constexpr double kEncodeLimit = 6e37;

}  // namespace

at::Tensor encodeLogC3(const at::Tensor& image)
{
    const at::Tensor x = at::clamp(image, -kEncodeLimit, kEncodeLimit);
    at::Tensor lin = x * 5.367655 + 0.092809;
    at::Tensor log = at::log10(x * 5.555556 + 0.052272) * 0.24719 + 0.385537;
    return at::where(x > 0.010591, log, lin);
}

at::Tensor decodeLogC3(const at::Tensor& v)
{
    at::Tensor lin = (v - 0.092809) / 5.367655;
    at::Tensor log = (at::pow(10.0, (v - 0.385537) / 0.2471896) - 0.052272) / 5.555556;
    return at::where(v > 0.1496582, log, lin);
}

}  // namespace zembrix
