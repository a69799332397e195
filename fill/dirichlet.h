// Harmonic (Laplace) fill of the masked pixels of a single-channel image.
//
// The pixels to fill are solved for so that each ends up equal to the mean of its
// four neighbours, with every other pixel of the image as a Dirichlet boundary
// value. The 5-point system is built and prepared once per mask and image size;
// any number of channels of that size are then filled in place, one at a time.
// Knows nothing of the host or of tensors: plain buffers with a pixel stride in,
// plain Eigen vectors out.
#pragma once

#include <Eigen/Core>
#include <Eigen/Sparse>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace dirichlet {

// A column of pixels viewed in place, one value every `stride` elements.
// Pixel p of the view is element p * stride of the buffer.
template <typename T>
class Map : public Eigen::Map<Eigen::Array<T, -1, 1>, 0, Eigen::Stride<1, -1> > {
    using Base = Eigen::Map<Eigen::Array<T, -1, 1>, 0, Eigen::Stride<1, -1> >;

public:
    Map(T* data, Eigen::Index pixelCount, int stride)
        : Base(data, pixelCount, Eigen::Stride<1, -1>(1, stride)) {}
};

// Pixels are addressed by row y and column x; the linear pixel index is
// y * width + x. Only interior pixels (1 <= y <= height - 2, 1 <= x <= width - 2)
// are ever filled, so every fill pixel has its four neighbours inside the image.
//
// A neighbour code is the fill index j (>= 0) of a neighbouring fill pixel, or
// -1 - p for a known neighbour with linear pixel index p.
class Fill {
public:
    using Coords = Eigen::Array<int, -1, 2>;
    using Vector = Eigen::Matrix<float, -1, 1>;

    // The masked interior pixels in scan order (row 1 first, left to right).
    // A pixel is masked when its value compares unequal to zero, so NaN marks a
    // pixel and -0.0 does not. The mask's border is never read.
    template <typename T>
    static Coords findCoords(const T* mask, std::uint32_t width, std::uint32_t height, int stride);

    // Builds the system over the interior rows of `coordinates`, in their order.
    // Rows on the border or outside the image are dropped, and so is every repeat
    // of a pixel already taken: a repeat would double its diagonal entry and
    // quietly solve a different equation. A width or height of 0 gives an empty
    // object. Throws std::length_error when width * height does not fit the
    // 32-bit pixel index that the neighbour codes are made of.
    Fill(const Coords& coordinates, std::uint32_t width, std::uint32_t height, bool useCG);

    virtual ~Fill() = default;

    // `cg` holds a reference to `laplacian`: a copy or a move would leave it
    // pointing at another object's matrix.
    Fill(const Fill&) = delete;
    Fill& operator=(const Fill&) = delete;
    Fill(Fill&&) = delete;
    Fill& operator=(Fill&&) = delete;

    // Fills one channel in place: every fill pixel receives its solution and no
    // other pixel is written. The buffer holds width * height pixels, pixel p at
    // element p * stride. Returns the filled values in fill-index order.
    template <typename T>
    Vector operator()(T* image, int stride) const;

    // The outcome of the last solve, as Eigen's solvers report theirs; before any solve,
    // that of the factorisation. Success; NumericalIssue when the factorisation failed;
    // for the conjugate gradients NoConvergence when the last solve stopped at its
    // iteration limit, its last iterate written back all the same.
    Eigen::ComputationInfo info() const { return lastInfo; }

    // The iterations the last conjugate-gradient solve took; 0 for the direct solver, for
    // an empty system and before any solve.
    Eigen::Index iterations() const { return lastIterations; }

protected:
    using Cholesky = Eigen::SimplicialCholesky<Eigen::SparseMatrix<float> >;
    using ConjugateGradient =
        Eigen::ConjugateGradient<Eigen::SparseMatrix<float>, Eigen::Lower | Eigen::Upper,
                                 Eigen::DiagonalPreconditioner<float> >;

    // Right-hand side from the known neighbours only, then one solve. No fill
    // pixel's current value is read, so whatever the buffer holds there (NaN
    // included) cannot reach the result.
    template <typename View>
    Vector solve(const View& view) const;

    template <typename View>
    void copySolutionBackIntoImage(View& view, const Vector& x) const;

    Coords coords;
    std::uint32_t width;
    std::uint32_t height;
    Eigen::Array<int, -1, -1> indexMap;
    Eigen::Array<int, -1, 4> neighbours;
    Eigen::SparseMatrix<float> laplacian;
    std::unique_ptr<Cholesky> chol;
    ConjugateGradient cg;
    bool useCG;
    mutable Eigen::ComputationInfo lastInfo = Eigen::Success;
    mutable Eigen::Index lastIterations = 0;

private:
    void initCoords(const Coords& coordinates);

    // Neighbour codes of all fill pixels for one direction, given the neighbours'
    // row and column indices as whole columns.
    template <typename Rows, typename Cols>
    Eigen::Array<int, -1, 1> nVal(const Rows& ys, const Cols& xs) const;

    void initMatrix();
};

template <typename T>
Fill::Coords Fill::findCoords(const T* mask, std::uint32_t width, std::uint32_t height, int stride) {
    if (width <= 2 || height <= 2)
        return Coords(0, 2);

    Coords found(Eigen::Index(width - 2) * Eigen::Index(height - 2), 2);
    Eigen::Index count = 0;
    for (std::uint32_t y = 1; y + 1 < height; ++y) {
        for (std::uint32_t x = 1; x + 1 < width; ++x) {
            const std::ptrdiff_t element =
                (std::ptrdiff_t(y) * std::ptrdiff_t(width) + std::ptrdiff_t(x)) * stride;
            if (mask[element] != T(0)) {
                found(count, 0) = int(y);
                found(count, 1) = int(x);
                ++count;
            }
        }
    }
    found.conservativeResize(count, 2);
    return found;
}

inline Fill::Fill(const Coords& coordinates, std::uint32_t width_, std::uint32_t height_, bool useCG_)
    : width(width_), height(height_), useCG(useCG_) {
    if (std::uint64_t(width) * std::uint64_t(height) > std::uint64_t(std::numeric_limits<int>::max()))
        throw std::length_error("dirichlet::Fill: image too large for 32-bit pixel indices");

    initCoords(coordinates);
    neighbours.resize(coords.rows(), 4);
    neighbours.col(0) = nVal(coords.col(0), coords.col(1) - 1);
    neighbours.col(1) = nVal(coords.col(0), coords.col(1) + 1);
    neighbours.col(2) = nVal(coords.col(0) - 1, coords.col(1));
    neighbours.col(3) = nVal(coords.col(0) + 1, coords.col(1));
    initMatrix();
}

inline void Fill::initCoords(const Coords& coordinates) {
    // Bounds in 64 bits: with a side of 0 or 1 the upper bound is negative and
    // every row is dropped, instead of wrapping round to a huge unsigned bound.
    const std::int64_t lastY = std::int64_t(height) - 2;
    const std::int64_t lastX = std::int64_t(width) - 2;

    indexMap.setConstant(Eigen::Index(height), Eigen::Index(width), -1);
    coords.resize(coordinates.rows(), 2);
    Eigen::Index n = 0;
    for (Eigen::Index row = 0; row < coordinates.rows(); ++row) {
        const int y = coordinates(row, 0);
        const int x = coordinates(row, 1);
        if (y < 1 || x < 1 || y > lastY || x > lastX)
            continue;
        int& index = indexMap(y, x);
        if (index != -1)
            continue;
        index = int(n);
        coords(n, 0) = y;
        coords(n, 1) = x;
        ++n;
    }
    coords.conservativeResize(n, 2);
}

template <typename Rows, typename Cols>
Eigen::Array<int, -1, 1> Fill::nVal(const Rows& ys, const Cols& xs) const {
    // indexMap is column-major, so (y, x) sits at y + x * height in its storage.
    const Eigen::Array<int, -1, 1> stored = ys + xs * int(height);
    const Eigen::Array<int, -1, 1> index = indexMap.reshaped()(stored);
    const Eigen::Array<int, -1, 1> pixel = ys * int(width) + xs;
    return (index >= 0).select(index, -1 - pixel);
}

inline void Fill::initMatrix() {
    const Eigen::Index n = coords.rows();
    std::vector<Eigen::Triplet<float> > triplets;
    triplets.reserve(std::size_t(5 * n));
    for (Eigen::Index k = 0; k < n; ++k) {
        triplets.emplace_back(int(k), int(k), 4.0f);
        for (int d = 0; d < 4; ++d) {
            const int code = neighbours(k, d);
            if (code >= 0)
                triplets.emplace_back(int(k), code, -1.0f);
        }
    }
    laplacian.resize(n, n);
    laplacian.setFromTriplets(triplets.begin(), triplets.end());

    if (useCG) {
        cg.compute(laplacian);
        lastInfo = cg.info();
    } else {
        chol = std::make_unique<Cholesky>();
        chol->compute(laplacian);
        lastInfo = chol->info();
    }
}

template <typename T>
Fill::Vector Fill::operator()(T* image, int stride) const {
    Map<T> view(image, Eigen::Index(width) * Eigen::Index(height), stride);
    Vector x = solve(view);
    copySolutionBackIntoImage(view, x);
    return x;
}

template <typename View>
Fill::Vector Fill::solve(const View& view) const {
    const Eigen::Index n = coords.rows();
    if (n == 0)
        return Vector();

    Vector b(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        float sum = 0.0f;
        for (int d = 0; d < 4; ++d) {
            const int code = neighbours(k, d);
            if (code < 0)
                sum += float(view(-1 - code));
        }
        b(k) = sum;
    }
    // A conjugate-gradient solve that stops at its iteration limit still gives its
    // last iterate; info() and iterations() tell the caller.
    if (useCG) {
        Vector x = cg.solve(b);
        lastInfo = cg.info();
        lastIterations = cg.iterations();
        return x;
    }
    lastIterations = 0;
    lastInfo = chol->info();
    return chol->solve(b);
}

template <typename View>
void Fill::copySolutionBackIntoImage(View& view, const Vector& x) const {
    using Pixel = typename View::Scalar;
    const int w = int(width);
    for (Eigen::Index k = 0; k < coords.rows(); ++k)
        view(coords(k, 0) * w + coords(k, 1)) = Pixel(x(k));
}

}  // namespace dirichlet
