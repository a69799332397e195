// Validation, input requests and input contexts.
#include "node/Zembrix.h"
#include "render/Text.h"

using namespace DD::Image;

namespace {

// The host's stand-in for an unconnected input has this box and no channels.
bool isUnconnectedPlaceholder(const Iop& matte)
{
    return matte.info().box() == Box(0, 0, 1, 1) && zembrix::textOf(matte.info().channels()) == "none";
}

}  // namespace

// Records what getRequests relies on: matteConnected, the matte's box and the output channels.
void Zembrix::_validate(bool)
{
    copy_info();
    if (Op* in0 = input(0)) in0->validate(true);

    Op* matte = input(1, 0);
    if (!matte) {
        matteConnected = false;
        return;
    }
    matteConnected = true;
    matte->validate(true);
    if (const Iop* matteIop = dynamic_cast<const Iop*>(matte)) {
        const Box& b = matteIop->info().box();
        matteBBox[0] = static_cast<float>(b.x());
        matteBBox[1] = static_cast<float>(b.y());
        matteBBox[2] = static_cast<float>(b.r());
        // The box is stored before the placeholder test, so an unconnected input leaves 0, 0, 1, 1
        // here. matteBBox means something only while matteConnected is true.
        matteBBox[3] = static_cast<float>(b.t());
        if (isUnconnectedPlaceholder(*matteIop)) matteConnected = false;
    } else {
        matteConnected = false;  // nothing to fetch a matte from
    }

    if (const Iop* in0 = input0()) {
        ChannelSet out = in0->info().channels();
        // Chan_Black stands for no matte output. Any other channel is added even when input 0
        // lacks it.
        if (output_matte != Chan_Black) out += output_matte;
        set_out_channels(out);
        info_.turn_on(out);
    }
}

void Zembrix::getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const
{
    ChannelSet wanted = channels;
    wanted += input_channels;
    if (output_matte != Chan_Black) {
        // Asks for the whole layer output_matte belongs to, up to four channels. A slot without a
        // channel gives Chan_Black and is skipped.
        for (int i = 0; i < 4; ++i) {
            Channel c = brother(output_matte, i);
            if (c != Chan_Black && !wanted.contains(c)) wanted += c;
        }
    }
    if (Iop* in0 = input0()) out.request(RequestData(in0, box, wanted, count));
    // Relies on the flag _validate set, so a placeholder is never asked for an alpha.
    if (matteConnected) {
        if (Iop* matte = dynamic_cast<Iop*>(input(1, 0))) out.request(RequestData(matte, box, Mask_Alpha, count));
    }
}

int Zembrix::split_input(int) const { return 1; }

const OutputContext& Zembrix::inputContext(int, int, OutputContext& context) const
{
    context = outputContext();
    // The frame passes through single precision, so 0.1 becomes about 0.1000000015, while whole
    // frames up to 16777216 stay exact.
    context.setFrame(static_cast<double>(static_cast<float>(outputContext().frame())));
    return context;
}

const OutputContext* Zembrix::inputUIContext(int, OutputContext&) const { return &outputContext(); }
