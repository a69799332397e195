#pragma once

#include <vector>

#include "DD/Image/Box.h"
#include "DD/Image/ChannelSet.h"
#include "DD/Image/ImagePlane.h"
#include "DD/Image/Op.h"

namespace DD {
namespace Image {

class Iop;

// An image operator's info: its box and the channels it has.
class IopInfo : public Box {
public:
    const Box& box() const { return *this; }
    const ChannelSet& channels() const { return channels_; }
    void channels(const ChannelSet& c) { channels_ = c; }
    void turn_on(const ChannelSet& c) { channels_ += c; }
    void turn_off(const ChannelSet& c) { channels_ -= c; }

private:
    ChannelSet channels_;
};

// One input region an operator asks for.
class RequestData {
public:
    RequestData(Iop* iop, const Box& box, const ChannelSet& channels, int count)
        : iop_(iop), box_(box), channels_(channels), count_(count) {}
    Iop* getIop() const { return iop_; }
    const Box& getBox() const { return box_; }
    const ChannelSet& getChannels() const { return channels_; }
    int getCount() const { return count_; }

private:
    Iop* iop_;
    Box box_;
    ChannelSet channels_;
    int count_;
};

class RequestOutput {
public:
    void request(const RequestData& r) { requests_.push_back(r); }
    void request(Iop* iop, const Box& box, const ChannelSet& channels, int count)
    {
        requests_.emplace_back(iop, box, channels, count);
    }
    const std::vector<RequestData>& requests() const { return requests_; }

private:
    std::vector<RequestData> requests_;
};

class Iop : public Op {
public:
    explicit Iop(Node* node);
    ~Iop() override;

    const IopInfo& info() const { return info_; }
    int x() const { return info_.x(); }
    int y() const { return info_.y(); }
    int r() const { return info_.r(); }
    int t() const { return info_.t(); }
    const ChannelSet& channels() const { return info_.channels(); }

    // Input 0 as an image operator, or null.
    Iop* input0() const;

    // The channels this operator changes.
    const ChannelSet& out_channels() const { return outChannels_; }
    void set_out_channels(const ChannelSet& c) { outChannels_ = c; }

    virtual void getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const;

    // Fills every channel of the plane over the plane's box; channels the operator does
    // not have, and pixels outside its box, are 0.
    virtual void fetchPlane(ImagePlane& plane);

protected:
    // The info of input 0 becomes this operator's.
    void copy_info();

    IopInfo info_;

private:
    ChannelSet outChannels_;
};

}  // namespace Image
}  // namespace DD
