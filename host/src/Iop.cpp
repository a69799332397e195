/*
 * Supplies the default behaviour of image operators: info can be copied from input 0, requests are
 * passed on to it, and a plain fetch yields zeros. A planar operator answers a fetch by making the
 * plane writable and handing it to renderStripe.
 */
#include "DD/Image/Iop.h"

#include <algorithm>

#include "ChannelRegistry.h"
#include "DD/Image/PlanarIop.h"

namespace DD {
namespace Image {

Iop::Iop(Node* node) : Op(node) {}
Iop::~Iop() = default;

Iop* Iop::input0() const { return dynamic_cast<Iop*>(input(0)); }

void Iop::copy_info()
{
    const Iop* in = input0();
    info_ = in ? in->info() : IopInfo();
}

void Iop::getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const
{
    if (Iop* in = input0()) out.request(in, box, channels, count);
}

void Iop::fetchPlane(ImagePlane& plane)
{
    plane.makeWritable();
    float* p = plane.writable();
    // makeWritable keeps samples that already exist, so they are cleared here explicitly.
    std::fill(p, p + static_cast<std::ptrdiff_t>(plane.bounds().w()) * plane.bounds().h() * plane.nComps(), 0.0f);
}

PlanarI::~PlanarI() = default;
IopInfoOwner::~IopInfoOwner() = default;

PlanarIop::PlanarIop(Node* node) : Iop(node) {}
PlanarIop::~PlanarIop() = default;

ChannelSet PlanarIop::getPlaneFromChannel(Channel c) const
{
    ChannelSet plane;
    // Layer members missing from info_ are dropped, so the result can be empty.
    for (Channel z : registry::layerChannels(getLayerName(c)))
        if (info_.channels().contains(z)) plane += z;
    return plane;
}

void PlanarIop::fetchPlane(ImagePlane& plane)
{
    plane.makeWritable();
    renderStripe(plane);
}

void PlanarIop::_open() {}

}  // namespace Image
}  // namespace DD
