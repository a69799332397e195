/*
 * Loads plug-in libraries, builds one of their registered operator classes on a node of its own,
 * and renders the result into image planes. A description from Plugin::find goes to HostNode,
 * which owns both node and operator; setInput links it to another operator, such as an ImageSource
 * that serves pixels held in memory. Rendering runs as validate, requests, open, outputPlanes,
 * render, because the later steps read the info that an operator settles in validation. Failures
 * surface as HostError or KnobError.
 */
#include "zhost/Host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Blocks.h"
#include "ChannelRegistry.h"
#include "DD/Image/Knob.h"

namespace zhost {

using namespace DD::Image;

int channelRoom() { return Chan_Last + 1 - registry::channelCount(); }

void forRows(int count, std::size_t floatsPerRow, const std::function<void(int begin, int end)>& rows)
{
    blocks::forRows(count, floatsPerRow, rows);
}

Plugin::Plugin(const std::string& path) : path_(path)
{
    // Loading runs the library's static constructors, which add to the shared registry, so the
    // plug-in's classes are those absent from this snapshot. A library that is already loaded runs
    // none of them again and yields an empty list.
    std::vector<const Op::Description*> before = registeredDescriptions();
    // Never closed: the plug-in's static registration and libraries live with the process.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw HostError("cannot load plug-in " + path + ": " + (why ? why : "unknown error"));
    }
    for (const Op::Description* d : registeredDescriptions())
        if (std::find(before.begin(), before.end(), d) == before.end()) classes_.push_back(d);
}

const Op::Description& Plugin::find(const std::string& className) const
{
    for (const Op::Description* d : classes_)
        if (d->name() && className == d->name()) return *d;
    throw HostError("plug-in " + path_ + " registers no class " + className);
}

ImageSource::ImageSource(const Box& box, const ChannelSet& channels, const std::string& name) : Iop(ownNode.get())
{
    hostNode().name = name;
    info_.set(box);
    info_.channels(channels);
    size_t n = static_cast<size_t>(std::max(0, box.w())) * static_cast<size_t>(std::max(0, box.h()));
    // Block k belongs to the k-th channel in the set's order, which block() counts on. Reserving
    // first means the vector need not grow while a released block has no owner.
    pixels_.reserve(channels.size());
    for (unsigned k = 0; k < channels.size(); ++k) pixels_.emplace_back(blocks::zeros(n).release(), &std::free);
}

std::unique_ptr<ImageSource> ImageSource::placeholder()
{
    return std::make_unique<ImageSource>(Box(0, 0, 1, 1), ChannelSet(), "Placeholder");
}

size_t ImageSource::index(Channel c, int x, int y) const
{
    if (!info_.channels().contains(c)) throw HostError(std::string("source has no channel ") + getName(c));
    if (x < info_.x() || x >= info_.r() || y < info_.y() || y >= info_.t())
        throw HostError("pixel outside the source's box");
    // Rows are stored bottom up without padding: in a box starting at (10, 5) and 4 wide, pixel
    // (12, 6) is at 1 * 4 + 2 = 6.
    return static_cast<size_t>(y - info_.y()) * static_cast<size_t>(info_.w()) + static_cast<size_t>(x - info_.x());
}

const float* ImageSource::block(Channel c) const
{
    if (!info_.channels().contains(c)) return nullptr;
    size_t slot = 0;
    foreach (z, info_.channels()) {
        if (z == c) break;
        ++slot;
    }
    return pixels_[slot].get();
}

void ImageSource::set(Channel c, int x, int y, float v)
{
    // index() throws for a missing channel or an outside pixel, so block() cannot return null on
    // the next line.
    const size_t i = index(c, x, y);
    const_cast<float*>(block(c))[i] = v;
}

float ImageSource::get(Channel c, int x, int y) const
{
    const size_t i = index(c, x, y);
    return block(c)[i];
}

float* ImageSource::channelData(Channel c)
{
    return const_cast<float*>(static_cast<const ImageSource&>(*this).channelData(c));
}

const float* ImageSource::channelData(Channel c) const
{
    const float* p = block(c);
    if (!p) throw HostError(std::string("source has no channel ") + getName(c));
    return p;
}

void ImageSource::fill(Channel c, const std::function<float(int x, int y)>& value)
{
    float* p = channelData(c);
    // This visits pixels in the order index() lays them out, so one advancing pointer is enough;
    // the callback gets image coordinates, not offsets into the box.
    for (int y = info_.y(); y < info_.t(); ++y)
        for (int x = info_.x(); x < info_.r(); ++x) *p++ = value(x, y);
}

void ImageSource::fetchPlane(ImagePlane& plane)
{
    ++fetchCount_;
    plane.makeWritable();
    const Box& b = plane.bounds();
    // Per slot of the plane, the block of its channel; null for a channel this source lacks.
    std::vector<const float*> from;
    foreach (z, plane.channels()) {
        if (static_cast<int>(from.size()) >= plane.nComps()) break;
        from.push_back(block(z));
    }
    // The part of each row, and the rows, that lie inside this source's box.
    const int x0 = std::clamp(info_.x(), b.x(), b.r()), x1 = std::clamp(info_.r(), x0, b.r());
    const int y0 = std::clamp(info_.y(), b.y(), b.t()), y1 = std::clamp(info_.t(), y0, b.t());
    const ptrdiff_t width = info_.w();
    const ptrdiff_t rowStride = plane.rowStride(), colStride = plane.colStride(), chanStride = plane.chanStride();
    float* data = plane.writable();
    // Each row writes only its own samples in either layout, so bands of rows do not depend on one
    // another.
    blocks::forRows(b.h(), static_cast<size_t>(b.w()) * from.size(), [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const int y = b.y() + row;
            const bool inside = y >= y0 && y < y1 && x0 < x1;
            for (size_t slot = 0; slot < from.size(); ++slot) {
                const float* src =
                    inside && from[slot] ? from[slot] + (y - info_.y()) * width + (x0 - info_.x()) : nullptr;
                blocks::fillRow(data + row * rowStride + static_cast<ptrdiff_t>(slot) * chanStride, colStride, b.w(),
                                x0 - b.x(), x1 - b.x(), src);
            }
        }
    });
}

HostNode::HostNode(const Op::Description& description, const std::string& name)
    : node_(std::make_unique<::Node>())
{
    node_->name = name;
    // The operator's constructor may already look at its inputs, so two empty ones exist before it
    // runs; the real number is known only once the operator can be asked.
    node_->inputs.assign(2, nullptr);
    op_ = description.constructor()(node_.get());
    if (!op_) throw HostError(std::string("the factory of ") + description.name() + " made no operator");
    node_->inputs.assign(static_cast<size_t>(std::max(0, op_->maximum_inputs())), nullptr);
}

HostNode::~HostNode()
{
    // This has to happen in the body: node_ is destroyed after it, so the operator's destructor
    // still finds its node.
    delete op_;  // through the virtual destructor and Op::operator delete
}

Iop& HostNode::iop()
{
    Iop* i = dynamic_cast<Iop*>(op_);
    if (!i) throw HostError("node is not an image operator");
    return *i;
}

PlanarIop& HostNode::planar()
{
    PlanarIop* p = dynamic_cast<PlanarIop*>(op_);
    if (!p) throw HostError("node is not a planar image operator");
    return *p;
}

void HostNode::buildPanel()
{
    // A second run would append every knob to the node again.
    if (panelBuilt_) return;
    Knob_Closure f(node_->knobs);
    op_->knobs(f);
    panelBuilt_ = true;
}

int HostNode::showPanel()
{
    buildPanel();
    // The argument is a marker recognised by its address, not a knob of this node.
    return op_->knob_changed(Knob::showPanel);
}

Knob& HostNode::knob(const std::string& name)
{
    buildPanel();
    Knob* k = op_->knob(name.c_str());
    if (!k) throw KnobError("no knob named '" + name + "'");
    return *k;
}

int HostNode::setKnob(const std::string& name, const std::string& text)
{
    Knob& k = knob(name);
    if (!k.from_script(text.c_str())) throw KnobError("knob '" + name + "' cannot take the value '" + text + "'");
    // The operator hears of the change only after the text was accepted; its answer is returned to
    // the caller.
    return op_->knob_changed(&k);
}

void HostNode::setInput(int i, Op* input)
{
    if (i < 0) throw HostError("negative input index");
    // An index past the end adds empty inputs up to it: with one input, setting index 3 leaves 1
    // and 2 null. The input stays owned by the caller.
    if (static_cast<size_t>(i) >= node_->inputs.size()) node_->inputs.resize(static_cast<size_t>(i) + 1, nullptr);
    node_->inputs[static_cast<size_t>(i)] = input;
}

void HostNode::validate()
{
    buildPanel();
    op_->validate(true);
}

RequestOutput HostNode::requests()
{
    RequestOutput out;
    iop().getRequests(iop().info().box(), iop().info().channels(), 1, out);
    return out;
}

void HostNode::open() { op_->open(); }

std::vector<ImagePlane> HostNode::outputPlanes()
{
    PlanarIop& p = planar();
    bool packed = p.packedPreference() == PlanarI::ePackedPreferencePacked;
    std::vector<ChannelSet> layers;
    ChannelSet seen;
    foreach (z, p.info().channels()) {
        // Channels already covered by an earlier plane are skipped: if red answers with red, green
        // and blue, the latter two start no plane of their own.
        if (seen.contains(z)) continue;
        ChannelSet layer = p.getPlaneFromChannel(z);
        if (layer.empty()) layer = ChannelSet(z);
        seen += layer;
        layers.push_back(layer);
    }
    std::vector<ImagePlane> planes;
    for (const ChannelSet& layer : layers)
        planes.emplace_back(p.info().box(), packed, layer, static_cast<int>(layer.size()));
    return planes;
}

// The plane is passed on as it is, so one fresh from outputPlanes has no memory until renderStripe
// calls makeWritable.
void HostNode::render(ImagePlane& plane) { planar().renderStripe(plane); }

std::vector<ImagePlane> HostNode::renderAll()
{
    validate();
    requests();
    open();
    std::vector<ImagePlane> planes = outputPlanes();
    for (ImagePlane& plane : planes) render(plane);
    return planes;
}

}  // namespace zhost
