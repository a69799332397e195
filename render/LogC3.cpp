#include "render/LogC3.h"

namespace zembrix {

at::Tensor encodeLogC3(const at::Tensor& x)
{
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
