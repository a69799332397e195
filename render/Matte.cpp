/*
 * Brings the matte input's alpha onto the main box, finds where a matte holds content and picks
 * the process region from the settings. fetchAlignedMatte copies the alpha from the host, then
 * pads and cuts it to the main box. A matte on that box can then go to measureProcessRegion, which
 * measures it through matteContentBounds in Automatic mode and leaves it unread in the others.
 * Nothing is kept between calls.
 */
#include "render/Matte.h"

#include <cstring>
#include <ostream>

#include <torch/nn/functional/padding.h>

#include "DD/Image/ImagePlane.h"

namespace zembrix {

using DD::Image::Box;

at::Tensor fetchAlignedMatte(DD::Image::Iop& matte, const Box& main, std::ostream* debug)
{
    const Box& mb = matte.info().box();
    const int mask_fx = mb.x(), mask_fy = mb.y(), mask_fr = mb.r(), mask_ft = mb.t();
    const int64_t mw = mask_fr - mask_fx, mh = mask_ft - mask_fy;
    if (debug)
        *debug << "Mask format mask_fx: " << mask_fx << ", mask_fy: " << mask_fy << ", mask_fr: " << mask_fr
                  << ", mask_ft: " << mask_ft << std::endl;

    at::Tensor m = at::empty({mw * mh}, at::kFloat);
    {
        // The single memcpy below relies on this plane holding one channel over the matte's own
        // box, row after row: mw * mh floats. An empty box skips the copy.
        DD::Image::ImagePlane plane(mb, false, DD::Image::Chan_Alpha, 1);
        matte.fetchPlane(plane);
        if (mw * mh > 0) std::memcpy(m.data_ptr<float>(), plane.readable(), sizeof(float) * size_t(mw * mh));
    }
    if (debug) *debug << "Filled the masking tensor with image data" << std::endl;
    m.set_requires_grad(false);
    m = m.view({1, 1, mh, mw});
    if (debug) *debug << "full tensor_mask sizes: " << m.sizes() << std::endl;

    const int fx = main.x(), fy = main.y(), fr = main.r(), ft = main.t();
    // Each edge is padded, narrowed or left alone, independently of the opposite edge. With main x
    // from 0 to 100 and the matte from 20 to 150, padx is 20 and narrowr is 50.
    int padx = 0, pady = 0, padr = 0, padt = 0, narrowx = 0, narrowy = 0, narrowr = 0, narrowt = 0;
    auto side = [&](const char* axis, const char* mainName, int mainEdge, const char* maskName, int maskEdge,
                    bool pad) {
        if (debug)
            *debug << "Mask need " << (pad ? "padding" : "narrowing") << " in " << axis << ", main " << mainName
                      << ": " << mainEdge << ", and " << maskName << ": " << maskEdge << std::endl;
    };
    if (mask_fx > fx) { padx = mask_fx - fx; side("x", "fx", fx, "mask_fx", mask_fx, true); }
    else if (mask_fx < fx) { narrowx = fx - mask_fx; side("x", "fx", fx, "mask_fx", mask_fx, false); }
    if (mask_fy > fy) { pady = mask_fy - fy; side("y", "fy", fy, "mask_fy", mask_fy, true); }
    else if (mask_fy < fy) { narrowy = fy - mask_fy; side("y", "fy", fy, "mask_fy", mask_fy, false); }
    if (mask_fr < fr) { padr = fr - mask_fr; side("r", "fr", fr, "mask_fr", mask_fr, true); }
    else if (mask_fr > fr) { narrowr = mask_fr - fr; side("r", "fr", fr, "mask_fr", mask_fr, false); }
    if (mask_ft < ft) { padt = ft - mask_ft; side("t", "ft", ft, "mask_ft", mask_ft, true); }
    else if (mask_ft > ft) { narrowt = mask_ft - ft; side("t", "ft", ft, "mask_ft", mask_ft, false); }

    // Padding has to come before narrowing: the tensor then covers both boxes, so the cuts stay in
    // range even when the boxes do not meet. In the example above, 130 columns grow to 150 and the
    // cut keeps the first 100.
    if (padx || pady || padr || padt) {
        if (debug)
            *debug << "Paddings, padx: " << padx << ", pady: " << pady << ", padr: " << padr << ", padt: " << padt
                      << std::endl;
        namespace F = torch::nn::functional;
        // Rows are still bottom-up, so "before" in the row dimension is the bottom.
        m = F::pad(m, F::PadFuncOptions({padx, padr, pady, padt}).mode(torch::kConstant).value(0));
    }
    if (narrowx || narrowr) {
        if (debug) *debug << "Narrowings horizontal, narrowx: " << narrowx << ", narrowr: " << narrowr << std::endl;
        // narrowx can serve as the start because it is above 0 only when padx is 0, so column 0 is
        // still the matte's left edge. The length alone drops the surplus on the right.
        m = m.narrow(3, narrowx, fr - fx);
    }
    if (narrowy || narrowt) {
        if (debug) *debug << "Narrowings vertical, narrowy: " << narrowy << ", narrowt: " << narrowt << std::endl;
        m = m.narrow(2, narrowy, ft - fy);
    }
    if (debug) *debug << "full tensor_mask sizes after padding/narrowing: " << m.sizes() << std::endl;
    // After a cut this is a view with the wider tensor's strides, so code that needs one flat
    // block must call contiguous() first.
    return m;
}

std::optional<ContentBounds> matteContentBounds(const at::Tensor& m)
{
    const at::Tensor b = m > 0.0;
    // Reducing over the columns leaves one flag per row, and nonzero lists the set ones in
    // ascending order. The first and last entries are therefore inclusive bounds: content in rows
    // 2 to 5 gives 2 and 5. NaN compares false and counts as no content.
    const at::Tensor rows = at::nonzero(b.any(3).flatten());
    const at::Tensor cols = at::nonzero(b.any(2).flatten());
    if (rows.numel() == 0 || cols.numel() == 0) return std::nullopt;
    return ContentBounds{static_cast<int>(rows[0].item<int64_t>()), static_cast<int>(rows[-1].item<int64_t>()),
                         static_cast<int>(cols[0].item<int64_t>()), static_cast<int>(cols[-1].item<int64_t>())};
}

Region measureProcessRegion(const RenderSettings& settings, const at::Tensor& matte, bool topDown, const Box& main)
{
    const Region mainBox{main.x(), main.y(), main.r(), main.t()};
    switch (settings.process) {
    // The region is not limited to the main box here; the output-matte layer pass clamps its edges
    // itself.
    case ProcessMode::SpecifyRegion: return specifiedRegion(settings.process_region);
    case ProcessMode::MatteBBox: return matteBoxRegion(settings.matteBBox, settings.process_bbox_padding);
    case ProcessMode::Automatic:
        // A matte with nothing above 0 arrives as nullopt, so automaticRegion settles that case.
        return automaticRegion(matteContentBounds(matte), topDown, mainBox, settings.process_bbox_padding);
    default: return mainBox;
    }
}

}  // namespace zembrix
