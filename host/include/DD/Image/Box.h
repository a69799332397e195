/*
 * Holds the four integer edges of a pixel rectangle exactly as given and derives its size from
 * them.
 */
#pragma once

namespace DD {
namespace Image {

// Integer pixel box: x, y inclusive, r, t exclusive.
class Box {
public:
    Box() = default;
    Box(int x, int y, int r, int t) : x_(x), y_(y), r_(r), t_(t) {}

    int x() const { return x_; }
    int y() const { return y_; }
    int r() const { return r_; }
    int t() const { return t_; }
    // Edges are stored unordered and unclamped, so x 5 with r 2 gives -3.
    int w() const { return r_ - x_; }
    int h() const { return t_ - y_; }
    void set(int x, int y, int r, int t) { x_ = x; y_ = y; r_ = r; t_ = t; }
    void set(const Box& b) { *this = b; }

    bool operator==(const Box& o) const { return x_ == o.x_ && y_ == o.y_ && r_ == o.r_ && t_ == o.t_; }
    bool operator!=(const Box& o) const { return !(*this == o); }

private:
    // A default box holds one pixel, (0, 0), and is not empty.
    int x_ = 0, y_ = 0, r_ = 1, t_ = 1;
};

}  // namespace Image
}  // namespace DD
