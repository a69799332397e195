#pragma once

namespace DD {
namespace Image {

// Where in time and which view an operator is evaluated.
class OutputContext {
public:
    double frame() const { return frame_; }
    void setFrame(double f) { frame_ = f; }
    int view() const { return view_; }
    void setView(int v) { view_ = v; }

private:
    double frame_ = 1.0;
    int view_ = 1;
};

}  // namespace Image
}  // namespace DD
