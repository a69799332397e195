#include "zhost/Host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "ChannelRegistry.h"
#include "DD/Image/Knob.h"

namespace zhost {

using namespace DD::Image;

int channelRoom() { return Chan_Last + 1 - registry::channelCount(); }

Plugin::Plugin(const std::string& path) : path_(path)
{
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
    pixels_.assign(channels.size(), std::vector<float>(n, 0.0f));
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
    return static_cast<size_t>(y - info_.y()) * static_cast<size_t>(info_.w()) + static_cast<size_t>(x - info_.x());
}

static size_t slotOf(const ChannelSet& s, Channel c)
{
    size_t slot = 0;
    foreach (z, s) {
        if (z == c) break;
        ++slot;
    }
    return slot;
}

void ImageSource::set(Channel c, int x, int y, float v) { pixels_[slotOf(info_.channels(), c)][index(c, x, y)] = v; }

float ImageSource::get(Channel c, int x, int y) const { return pixels_[slotOf(info_.channels(), c)][index(c, x, y)]; }

float* ImageSource::channelData(Channel c)
{
    return const_cast<float*>(static_cast<const ImageSource&>(*this).channelData(c));
}

const float* ImageSource::channelData(Channel c) const
{
    if (!info_.channels().contains(c)) throw HostError(std::string("source has no channel ") + getName(c));
    return pixels_[slotOf(info_.channels(), c)].data();
}

void ImageSource::fill(Channel c, const std::function<float(int x, int y)>& value)
{
    for (int y = info_.y(); y < info_.t(); ++y)
        for (int x = info_.x(); x < info_.r(); ++x) set(c, x, y, value(x, y));
}

void ImageSource::fetchPlane(ImagePlane& plane)
{
    ++fetchCount_;
    plane.makeWritable();
    const Box& b = plane.bounds();
    int slot = 0;
    foreach (z, plane.channels()) {
        if (slot >= plane.nComps()) break;
        bool has = info_.channels().contains(z);
        for (int y = b.y(); y < b.t(); ++y)
            for (int x = b.x(); x < b.r(); ++x) {
                bool inside = x >= info_.x() && x < info_.r() && y >= info_.y() && y < info_.t();
                plane.writableAt(x, y, slot) = has && inside ? get(z, x, y) : 0.0f;
            }
        ++slot;
    }
}

HostNode::HostNode(const Op::Description& description, const std::string& name)
    : node_(std::make_unique<::Node>())
{
    node_->name = name;
    node_->inputs.assign(2, nullptr);
    op_ = description.constructor()(node_.get());
    if (!op_) throw HostError(std::string("the factory of ") + description.name() + " made no operator");
    node_->inputs.assign(static_cast<size_t>(std::max(0, op_->maximum_inputs())), nullptr);
}

HostNode::~HostNode()
{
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
    if (panelBuilt_) return;
    Knob_Closure f(node_->knobs);
    op_->knobs(f);
    panelBuilt_ = true;
}

int HostNode::showPanel()
{
    buildPanel();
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
    return op_->knob_changed(&k);
}

void HostNode::setInput(int i, Op* input)
{
    if (i < 0) throw HostError("negative input index");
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
