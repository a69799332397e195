#pragma once

// The in-process host: loads a plug-in file, creates its nodes and drives them the way
// the compositing host does, recording what the nodes report.

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DD/Image/ChannelSet.h"
#include "DD/Image/ImagePlane.h"
#include "DD/Image/Iop.h"
#include "DD/Image/Op.h"
#include "DD/Image/PlanarIop.h"
#include "zhost/Node.h"

namespace zhost {

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A knob name that does not exist, or a text its knob cannot take.
class KnobError : public HostError {
public:
    using HostError::HostError;
};

// A loaded plug-in file. The file stays loaded for the life of the process: operators
// and static state of the plug-in may outlive this object.
class Plugin {
public:
    explicit Plugin(const std::string& path);

    const std::string& path() const { return path_; }
    // The classes this file registered when it was loaded.
    const std::vector<const DD::Image::Op::Description*>& classes() const { return classes_; }
    const DD::Image::Op::Description& find(const std::string& className) const;

private:
    std::string path_;
    std::vector<const DD::Image::Op::Description*> classes_;
};

namespace detail {
struct NodeHolder {
    std::unique_ptr<::Node> ownNode = std::make_unique<::Node>();
};
}  // namespace detail

// How many more channels the host can create: its table of channels is process-wide
// and never shrinks, so a reader can refuse a file whose new channels would not fit
// before creating any of them.
int channelRoom();

// Calls rows(begin, end) over [0, count) once or on a few threads at a time, each with a
// band of rows, as the host fills its planes; `floatsPerRow` says how much a row is worth
// splitting for. `rows` must not throw.
void forRows(int count, std::size_t floatsPerRow, const std::function<void(int begin, int end)>& rows);

// An in-memory image: a box, a set of channels and their pixels (rows bottom-up).
class ImageSource : private detail::NodeHolder, public DD::Image::Iop {
public:
    ImageSource(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, const std::string& name = "Source");

    // The host's stand-in for an unconnected input: box (0, 0, 1, 1), no channels.
    static std::unique_ptr<ImageSource> placeholder();

    const char* Class() const override { return "ImageSource"; }
    const char* node_help() const override { return "in-memory image"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    void set(DD::Image::Channel c, int x, int y, float v);
    float get(DD::Image::Channel c, int x, int y) const;
    void fill(DD::Image::Channel c, const std::function<float(int x, int y)>& value);
    // The pixels of one channel as one block of width x height floats, rows bottom-up,
    // for bulk reads and writes. Throws HostError for a channel the source lacks.
    float* channelData(DD::Image::Channel c);
    const float* channelData(DD::Image::Channel c) const;

    void fetchPlane(DD::Image::ImagePlane& plane) override;
    int fetchCount() const { return fetchCount_; }
    ::Node& hostNode() { return *ownNode; }

private:
    size_t index(DD::Image::Channel c, int x, int y) const;
    // The block of a channel the source has, else null.
    const float* block(DD::Image::Channel c) const;

    using Pixels = std::unique_ptr<float[], void (*)(void*)>;
    std::vector<Pixels> pixels_;  // by slot of the channel in the info's channels
    int fetchCount_ = 0;
};

// One node of a plug-in class, owned by the host.
class HostNode {
public:
    HostNode(const DD::Image::Op::Description& description, const std::string& name);
    ~HostNode();
    HostNode(const HostNode&) = delete;
    HostNode& operator=(const HostNode&) = delete;

    DD::Image::Op& op() { return *op_; }
    DD::Image::Iop& iop();
    DD::Image::PlanarIop& planar();
    ::Node& node() { return *node_; }
    template <class T>
    T& as()
    {
        return *static_cast<T*>(op_);
    }

    // Builds the panel by calling knobs() once.
    void buildPanel();
    // Passes the panel sentinel to knob_changed, as the host does when the panel opens.
    int showPanel();
    // Sets a knob from script text and calls knob_changed; throws KnobError.
    int setKnob(const std::string& name, const std::string& text);
    DD::Image::Knob& knob(const std::string& name);
    const std::vector<std::unique_ptr<DD::Image::Knob>>& knobs() const { return node_->knobs; }

    // Connects input i; null means the host gives no operator at all for it.
    void setInput(int i, DD::Image::Op* input);
    void setFrame(double frame) { node_->context.setFrame(frame); }

    void validate();
    DD::Image::RequestOutput requests();
    void open();

    // The planes the host asks for after validation: one per layer of the output
    // channels, over the node's box, laid out as the node prefers.
    std::vector<DD::Image::ImagePlane> outputPlanes();
    // Renders one plane (one renderStripe call).
    void render(DD::Image::ImagePlane& plane);
    // Validates, opens and renders every output plane.
    std::vector<DD::Image::ImagePlane> renderAll();

private:
    std::unique_ptr<::Node> node_;
    DD::Image::Op* op_ = nullptr;
    bool panelBuilt_ = false;
};

}  // namespace zhost
