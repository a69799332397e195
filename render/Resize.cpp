/*
 * Resizes and zero-pads image tensors, laid out as batch, channel, row, column, through libtorch's
 * functional interface.
 */
#include "render/Resize.h"

#include <torch/nn/functional/padding.h>
#include <torch/nn/functional/upsampling.h>

namespace zembrix {

namespace F = torch::nn::functional;

at::Tensor resizeBilinear(const at::Tensor& image, int64_t height, int64_t width)
{
    return F::interpolate(image, F::InterpolateFuncOptions()
                                     .size(std::vector<int64_t>{height, width})
                                     .mode(torch::kBilinear)
                                     .align_corners(false)
                                     .antialias(true));
}

at::Tensor padRightBottom(const at::Tensor& image, int64_t right, int64_t bottom)
{
    // The list starts from the last dimension: left, right, top, bottom. Right 3 and bottom 5 turn
    // 10 rows x 13 columns into 15 x 16.
    return F::pad(image, F::PadFuncOptions({0, right, 0, bottom}).mode(torch::kConstant).value(0));
}

}  // namespace zembrix
