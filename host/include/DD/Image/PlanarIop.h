#pragma once

#include <cstddef>

#include "DD/Image/ImagePlane.h"
#include "DD/Image/Iop.h"

namespace DD {
namespace Image {

class PlanarI {
public:
    enum PackedPreference { ePackedPreferenceNone, ePackedPreferencePacked, ePackedPreferenceUnpacked };

    virtual ~PlanarI();
    virtual PackedPreference packedPreference() const { return ePackedPreferenceNone; }
};

class IopInfoOwner {
public:
    virtual ~IopInfoOwner();
};

// An image operator that renders whole planes (or stripes of them) at a time.
class PlanarIop : public Iop, public IopInfoOwner, public PlanarI {
public:
    explicit PlanarIop(Node* node);
    ~PlanarIop() override;

    virtual void renderStripe(ImagePlane& plane) = 0;

    virtual bool useStripes() const { return true; }
    virtual std::size_t stripeHeight() const { return 256; }
    virtual bool stripesCanBeRenderedInParallel() const { return false; }
    virtual bool renderFullPlanes() const { return false; }
    PackedPreference packedPreference() const override { return ePackedPreferencePacked; }

    // The channels that the host renders together with c in one plane: the channels of
    // c's layer among this operator's channels.
    virtual ChannelSet getPlaneFromChannel(Channel c) const;

    void fetchPlane(ImagePlane& plane) override;

protected:
    void _open() override;
};

}  // namespace Image
}  // namespace DD
