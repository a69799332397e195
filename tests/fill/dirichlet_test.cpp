/*
 * Checks a solver that fills masked pixels so that each becomes the mean of its four neighbours,
 * with the known pixels around the hole held fixed. The tests follow its stages: a mask becomes a
 * list of coordinates, the list becomes an index map, neighbour codes and a sparse matrix, and the
 * built object then overwrites one channel in place and returns the new values. Expected
 * structures are worked out afresh from the coordinates, and most solves go through a helper that
 * also checks that nothing else in the buffer changed. Many tests run with both the factorisation
 * and conjugate gradients, which share the system but not the way it is solved.
 */
#include "fill/dirichlet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using dirichlet::Fill;
using Coords = Fill::Coords;
using Pixel = std::pair<int, int>;  // (y, x)

// Serves both as a mask value that must count as marked and as a poison that would spread into the
// result if a pixel were read by mistake.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A copied or moved object would hold a solver still bound to the matrix of the object it came
// from, which may be gone by the time of the next solve.
static_assert(!std::is_copy_constructible_v<Fill>, "the solver refers to its own matrix");
static_assert(!std::is_copy_assignable_v<Fill>, "the solver refers to its own matrix");
static_assert(!std::is_move_constructible_v<Fill>, "the solver refers to its own matrix");
static_assert(!std::is_move_assignable_v<Fill>, "the solver refers to its own matrix");
static_assert(std::has_virtual_destructor_v<Fill>, "");

// Opens the built system up for inspection.
struct Probe : Fill {
    using Fill::Fill;
    using Fill::cg;
    using Fill::chol;
    using Fill::coords;
    using Fill::indexMap;
    using Fill::laplacian;
    using Fill::neighbours;
};

// One row per pixel with y in column 0 and x in column 1. An empty list still gives a matrix of
// two columns, the shape the constructor is handed for a mask without holes.
Coords toCoords(const std::vector<Pixel>& pixels) {
    Coords c(Eigen::Index(pixels.size()), 2);
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        c(Eigen::Index(k), 0) = pixels[k].first;
        c(Eigen::Index(k), 1) = pixels[k].second;
    }
    return c;
}

// Keeps the row order, so comparing the result with a list checks the order of the pixels as well
// as their presence.
std::vector<Pixel> toPixels(const Coords& c) {
    std::vector<Pixel> pixels;
    for (Eigen::Index k = 0; k < c.rows(); ++k)
        pixels.emplace_back(c(k, 0), c(k, 1));
    return pixels;
}

// A mask drawn top row first: '.' 0, '#' 1, 'n' NaN, 'z' -0.0.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> values;
};

// The width comes from the first row, so all rows must have its length. Otherwise y * width + x
// would no longer find the drawn character.
Picture draw(const std::vector<std::string>& rows) {
    Picture p;
    p.height = std::uint32_t(rows.size());
    p.width = rows.empty() ? 0 : std::uint32_t(rows[0].size());
    for (const std::string& row : rows) {
        for (char c : row)
            p.values.push_back(c == '#' ? 1.0f : c == 'n' ? kNaN : c == 'z' ? -0.0f : 0.0f);
    }
    return p;
}

// Compares the bytes because == calls NaN different from itself and -0.0 equal to 0.0, and the
// tests need the opposite in both cases.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameBits(const Fill::Vector& a, const Fill::Vector& b) {
    if (a.size() != b.size())
        return false;
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        if (!sameBits(a(k), b(k)))
            return false;
    }
    return true;
}

// Everything the built object must satisfy, checked against the coordinate list
// alone: index map, neighbour codes worked out pixel by pixel, and the matrix.
void expectWellFormed(const Probe& f, std::uint32_t width, std::uint32_t height, const char* name) {
    SCOPED_TRACE(name);
    // The size checks are fatal because everything below indexes with these dimensions.
    const Eigen::Index n = f.coords.rows();
    ASSERT_EQ(f.indexMap.rows(), Eigen::Index(height));
    ASSERT_EQ(f.indexMap.cols(), Eigen::Index(width));
    ASSERT_EQ(f.neighbours.rows(), n);
    ASSERT_EQ(f.laplacian.rows(), n);
    ASSERT_EQ(f.laplacian.cols(), n);

    for (Eigen::Index k = 0; k < n; ++k) {
        const int y = f.coords(k, 0);
        const int x = f.coords(k, 1);
        // A fill pixel must lie at least one step inside the image, so its four neighbours exist
        // and the lookups below need no bounds checks.
        ASSERT_TRUE(y >= 1 && x >= 1 && y <= int(height) - 2 && x <= int(width) - 2) << "row " << k;
        EXPECT_EQ(f.indexMap(y, x), k);
    }
    // The loop above showed that each row's pixel maps back to that row, which also rules out two
    // rows sharing a pixel. An equal count then leaves no room for stray entries elsewhere in the
    // map.
    EXPECT_EQ((f.indexMap != -1).count(), n);

    // The directions are left, right, up and down, in the column order of the neighbour table.
    const int dy[4] = {0, 0, -1, 1};
    const int dx[4] = {-1, 1, 0, 0};
    Eigen::MatrixXf expected = Eigen::MatrixXf::Zero(n, n);
    for (Eigen::Index k = 0; k < n; ++k) {
        // Each row states 4 * own value - the neighbours that are also filled = the sum of the
        // known neighbours. Hence 4 on the diagonal and -1 for a filled neighbour, while known
        // ones leave no entry in the matrix.
        expected(k, k) = 4.0f;
        for (int d = 0; d < 4; ++d) {
            const int ny = f.coords(k, 0) + dy[d];
            const int nx = f.coords(k, 1) + dx[d];
            const int j = f.indexMap(ny, nx);
            // A code of 0 or more is the neighbour's fill index, and a negative one holds a known
            // pixel's position. The extra -1 keeps pixel 0 apart from fill index 0. In an image 6
            // wide the known pixel (2, 1) has position 13 and code -14.
            EXPECT_EQ(f.neighbours(k, d), j >= 0 ? j : -1 - (ny * int(width) + nx))
                << "fill pixel " << k << ", direction " << d;
            if (j >= 0)
                expected(k, j) = -1.0f;
        }
    }
    // Compared as dense matrices, so an entry where none belongs fails as surely as a missing one.
    EXPECT_TRUE(Eigen::MatrixXf(f.laplacian) == expected);
}

// ---------------------------------------------------------------------------
// Finding the pixels to fill

struct FindCase {
    const char* name;
    std::vector<std::string> mask;
    // Distance in floats from one pixel's mask value to the next, 1 for a plain mask.
    int stride;
    std::vector<Pixel> expected;
};

// Expected pixels are (y, x). In the NaN case row 1 reads ".nz#z.", so columns 1 and 3 are taken
// and the two negative zeros are not. This fits a test for being unequal to 0, whereas one for
// being greater than 0 would lose the NaN.
const FindCase kFindCases[] = {
    {"all-zero mask", {".....", ".....", ".....", "....."}, 1, {}},
    {"width 2", {"##", "##", "##", "##"}, 1, {}},
    {"height 2", {"#####", "#####"}, 1, {}},
    {"width 1", {"#", "#", "#"}, 1, {}},
    {"masked border is never taken", {"#####", "#...#", "#...#", "#####"}, 1, {}},
    {"whole interior, in scan order",
     {"#####", "#####", "#####", "#####"},
     1,
     {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}},
    {"NaN marks its pixel, -0.0 does not", {"......", ".nz#z.", ".zn.n.", "......"}, 1, {{1, 1}, {1, 3}, {2, 2}, {2, 4}}},
    {"scattered pixels come in scan order", {"......", "....#.", ".#....", "...#..", "......"}, 1, {{1, 4}, {2, 1}, {3, 3}}},
    {"stride 3 reads only its channel", {"......", "....#.", ".#....", "...#..", "......"}, 3, {{1, 4}, {2, 1}, {3, 3}}},
};

TEST(FindCoords, MasksToFillPixels) {
    for (const FindCase& c : kFindCases) {
        const Picture p = draw(c.mask);
        // The other channels of a strided mask are all marked, so reading them shows.
        std::vector<float> buffer(p.values.size() * std::size_t(c.stride), 1.0f);
        // Pixel i sits at element i * stride. With stride 3 and width 6, pixel (1, 4) is number 10
        // and lands at element 30.
        for (std::size_t i = 0; i < p.values.size(); ++i)
            buffer[i * std::size_t(c.stride)] = p.values[i];
        const Coords found = Fill::findCoords<float>(buffer.data(), p.width, p.height, c.stride);
        EXPECT_EQ(found.cols(), 2) << c.name;
        EXPECT_EQ(toPixels(found), c.expected) << c.name;
    }
}

// The null pointer makes any read of the mask fail at once, so a zero side has to be handled
// before the data is touched.
TEST(FindCoords, EmptySideReadsNothing) {
    EXPECT_EQ(Fill::findCoords<float>(nullptr, 0, 5, 1).rows(), 0);
    EXPECT_EQ(Fill::findCoords<float>(nullptr, 7, 0, 1).rows(), 0);
}

// ---------------------------------------------------------------------------
// Building the system from a coordinate list

struct BuildCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<Pixel> given;
    std::vector<Pixel> kept;
};

// The extreme coordinates catch a range check that comes after arithmetic such as y * width + x,
// which would overflow for them.
const int kMin = std::numeric_limits<int>::min();
const int kMax = std::numeric_limits<int>::max();

// In the 6 x 5 cases the interior is y from 1 to 3 and x from 1 to 4. So (4, 2) and (2, 5) are
// dropped as border pixels while (3, 4) stays. What remains keeps the caller's order, which fixes
// the order of the unknowns and of the returned values.
const BuildCase kBuildCases[] = {
    {"empty list", 6, 5, {}, {}},
    {"any order is kept as the fill order", 6, 5, {{3, 2}, {1, 1}, {2, 4}, {1, 3}, {2, 2}},
     {{3, 2}, {1, 1}, {2, 4}, {1, 3}, {2, 2}}},
    {"border rows are dropped", 6, 5, {{0, 2}, {2, 2}, {2, 0}, {4, 2}, {2, 5}, {3, 4}}, {{2, 2}, {3, 4}}},
    {"rows outside the image are dropped", 6, 5,
     {{-1, 2}, {2, -3}, {7, 2}, {2, 100}, {kMin, 1}, {1, kMax}, {kMax, kMax}, {1, 1}}, {{1, 1}}},
    {"repeats keep the first", 6, 5, {{2, 2}, {1, 1}, {2, 2}, {2, 3}, {1, 1}}, {{2, 2}, {1, 1}, {2, 3}}},
    {"whole interior", 4, 4, {{1, 1}, {1, 2}, {2, 1}, {2, 2}}, {{1, 1}, {1, 2}, {2, 1}, {2, 2}}},
    {"width 2 has no interior", 2, 5, {{1, 0}, {1, 1}, {2, 1}}, {}},
    {"height 1 has no interior", 5, 1, {{0, 1}, {1, 1}}, {}},
    {"width 0 builds an empty object", 0, 5, {{1, 1}, {2, 1}}, {}},
    {"height 0 builds an empty object", 5, 0, {{1, 1}, {1, 2}}, {}},
};

TEST(FillBuild, KeepsInteriorRowsInOrder) {
    for (bool useCG : {false, true}) {
        for (const BuildCase& c : kBuildCases) {
            const Probe f(toCoords(c.given), c.width, c.height, useCG);
            EXPECT_EQ(toPixels(f.coords), c.kept) << c.name;
            expectWellFormed(f, c.width, c.height, c.name);
            // The factorisation exists exactly when conjugate gradients are not chosen, even for
            // an object without fill pixels.
            EXPECT_EQ(f.chol == nullptr, useCG) << c.name;
        }
    }
}

TEST(FillBuild, FromAMaskMatchesItsPixels) {
    // Some border cells are marked too. The search already leaves them out, so the constructor has
    // nothing to drop and both lists must agree.
    const Picture p = draw({"#######", "#.##..#", "#..#.##", "##...n#", "#######"});
    const Coords found = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
    const Probe f(found, p.width, p.height, false);
    EXPECT_EQ(toPixels(f.coords), toPixels(found));
    expectWellFormed(f, p.width, p.height, "mask");
    EXPECT_EQ(f.chol->info(), Eigen::Success);
}

TEST(FillBuild, TwoHorizontalNeighboursReferToEachOther) {
    const Probe f(toCoords({{2, 3}, {2, 2}}), 6, 5, false);  // k = 0 right, j = 1 left
    // Column 1 is the right-hand direction and column 0 the left-hand one. The two pixels
    // therefore name each other by fill index, and their outer sides name the known pixels (2, 1)
    // and (2, 4) with codes -14 and -17.
    EXPECT_EQ(f.neighbours(1, 1), 0);
    EXPECT_EQ(f.neighbours(0, 0), 1);
    EXPECT_EQ(f.neighbours(1, 0), -1 - (2 * 6 + 1));
    EXPECT_EQ(f.neighbours(0, 1), -1 - (2 * 6 + 4));
    EXPECT_EQ(f.laplacian.coeff(0, 1), -1.0f);
    EXPECT_EQ(f.laplacian.coeff(1, 0), -1.0f);
    EXPECT_EQ(f.laplacian.coeff(0, 0), 4.0f);
    // Two diagonal entries and the two couplings. The count would also reveal zeros stored
    // explicitly, which the coefficient checks cannot see.
    EXPECT_EQ(f.laplacian.nonZeros(), 4);
}

TEST(FillBuild, CornerPixelCodesNameTheBorder) {
    const Probe f(toCoords({{1, 1}}), 7, 4, false);
    // The positions are y * 7 + x: 7 on the left, 9 on the right, 1 above and 15 below. None of
    // them is filled, so the matrix keeps its single diagonal entry.
    const Eigen::Array<int, 1, 4> expected(-1 - 7, -1 - 9, -2, -1 - 15);  // (1,0) (1,2) (0,1) (2,1)
    EXPECT_TRUE((f.neighbours.row(0) == expected).all()) << f.neighbours;
    EXPECT_EQ(f.laplacian.nonZeros(), 1);
}

// 65536 * 32768 is 2^31, one more than the largest int. The second size wraps round in 32-bit
// arithmetic, so the product has to be checked in a wider type. The coordinate list is empty in
// both, so the refusal depends on the image size alone.
TEST(FillBuild, RefusesSizesBeyondThePixelIndex) {
    EXPECT_THROW(Fill(Coords(0, 2), 65536, 32768, false), std::length_error);
    EXPECT_THROW(Fill(Coords(0, 2), 4294967295u, 2, false), std::length_error);
}

// ---------------------------------------------------------------------------
// Filling channels

// Runs one fill on the channel of `buffer` that starts at `offset` and checks the
// write-back: the returned values sit at the fill pixels and every other element
// of the buffer keeps its bits.
Fill::Vector fillAndCheck(const Probe& f, std::vector<float>& buffer, std::uint32_t width, std::size_t offset,
                          int stride, const char* name) {
    // The solve overwrites the buffer, so its old contents have to be copied first.
    const std::vector<float> before = buffer;
    const Fill::Vector x = f(buffer.data() + offset, stride);
    EXPECT_EQ(x.size(), f.coords.rows()) << name;
    std::vector<bool> filled(buffer.size(), false);
    // The size check above does not stop the function, so the loop is also bounded by the number
    // of values returned.
    for (Eigen::Index k = 0; k < f.coords.rows() && k < x.size(); ++k) {
        const std::size_t p = std::size_t(f.coords(k, 0)) * width + std::size_t(f.coords(k, 1));
        // The width counts pixels and the stride counts floats. With width 8, stride 3 and offset
        // 1, pixel (1, 2) is number 10 and sits at element 1 + 30 = 31.
        const std::size_t e = offset + p * std::size_t(stride);
        filled[e] = true;
        EXPECT_TRUE(sameBits(buffer[e], x(k))) << name << ": fill pixel " << k;
    }
    // Covers the known pixels and, in an interleaved buffer, the other channels as well.
    for (std::size_t e = 0; e < buffer.size(); ++e) {
        if (!filled[e]) {
            EXPECT_TRUE(sameBits(buffer[e], before[e])) << name << ": element " << e << " changed";
        }
    }
    return x;
}

Fill::Vector fillAndCheck(const Probe& f, std::vector<float>& buffer, std::uint32_t width, const char* name) {
    return fillAndCheck(f, buffer, width, 0, 1, name);
}

// A fixed seed makes a failure repeatable from run to run.
std::vector<float> randomImage(std::size_t size, unsigned seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> image(size);
    for (float& v : image)
        v = value(rng);
    return image;
}

const char* solverName(bool useCG) { return useCG ? "conjugate gradients" : "LDLT"; }

// The neighbours give (1 + 2 + 3 + 10) / 4 = 4. The 100 in the remaining cells would pull the
// result away if a diagonal or distant pixel were used, and the NaN would spread if the old centre
// value were read.
TEST(FillSolve, IsolatedPixelTakesTheMeanOfItsNeighbours) {
    for (bool useCG : {false, true}) {
        const Probe f(toCoords({{2, 2}}), 5, 5, useCG);
        std::vector<float> image(25, 100.0f);
        image[2 * 5 + 1] = 1.0f;
        image[2 * 5 + 3] = 2.0f;
        image[1 * 5 + 2] = 3.0f;
        image[3 * 5 + 2] = 10.0f;
        image[2 * 5 + 2] = kNaN;
        const Fill::Vector x = fillAndCheck(f, image, 5, solverName(useCG));
        ASSERT_EQ(x.size(), 1);
        EXPECT_FLOAT_EQ(x(0), 4.0f) << solverName(useCG);
    }
}

struct ConstantCase {
    const char* name;
    std::vector<std::string> mask;
};

const ConstantCase kConstantCases[] = {
    {"blob", {"........", ".####...", ".#####..", "..###.#.", "........"}},
    {"whole interior", {"########", "########", "########", "########", "########"}},
    {"masked border", {"########", "#..##..#", "#.####.#", "#......#", "########"}},
    {"two separate holes", {"........", ".##..##.", ".##...#.", "........"}},
};

// With one value all round, that value is the only solution, whatever the hole's shape. The holes
// start at -50 so that a pixel left unfilled cannot pass.
TEST(FillSolve, ConstantBoundaryGivesTheConstant) {
    const float c = 0.731f;
    for (bool useCG : {false, true}) {
        for (const ConstantCase& cc : kConstantCases) {
            const Picture p = draw(cc.mask);
            const Coords coords = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
            ASSERT_GT(coords.rows(), 0) << cc.name;
            const Probe f(coords, p.width, p.height, useCG);
            std::vector<float> image(p.values.size(), c);
            for (Eigen::Index k = 0; k < coords.rows(); ++k)
                image[std::size_t(coords(k, 0)) * p.width + std::size_t(coords(k, 1))] = -50.0f;
            const Fill::Vector x = fillAndCheck(f, image, p.width, cc.name);
            for (Eigen::Index k = 0; k < x.size(); ++k)
                EXPECT_NEAR(x(k), c, 1e-5f * c) << cc.name << " (" << solverName(useCG) << "), pixel " << k;
        }
    }
}

// An object can be empty because the mask marks nothing or because a side is 0. Both must return
// no values and leave the image alone.
TEST(FillSolve, EmptyObjectWritesNothing) {
    for (bool useCG : {false, true}) {
        const Picture p = draw({".....", ".....", "....."});
        const Probe f(Fill::findCoords<float>(p.values.data(), p.width, p.height, 1), p.width, p.height, useCG);
        std::vector<float> image = randomImage(p.values.size(), 3, -1.0f, 1.0f);
        EXPECT_EQ(fillAndCheck(f, image, p.width, solverName(useCG)).size(), 0);

        const Probe none(toCoords({{1, 1}}), 0, 4, useCG);
        EXPECT_EQ(none(image.data(), 1).size(), 0);
    }
}

// Changes to pixels that the system must not read.
struct BlindCase {
    const char* name;
    // Gets a running count of the spoiled pixels rather than a position, so a case can alternate
    // between two values.
    float (*value)(std::size_t);
    bool fillPixels;  // else: the chosen known pixels below
    std::vector<Pixel> known;
};

const BlindCase kBlindCases[] = {
    {"fill pixels hold NaN", [](std::size_t) { return kNaN; }, true, {}},
    {"fill pixels hold huge values", [](std::size_t i) { return i % 2 ? 1e30f : -1e30f; }, true, {}},
    {"corners are not finite", [](std::size_t i) { return i % 2 ? kInf : kNaN; }, false, {{0, 0}, {0, 8}, {6, 0}, {6, 8}}},
    {"known pixels away from the hole are NaN", [](std::size_t) { return kNaN; }, false,
     {{0, 4}, {3, 0}, {5, 7}, {6, 3}}},
};

TEST(FillSolve, ReadsOnlyTheKnownNeighbours) {
    // 9 x 7: the hole stays two pixels clear of the cells that the cases spoil.
    const Picture p = draw({".........", ".........", "..###....", "..####...", "...#.#...", ".........", "........."});
    const Coords coords = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
    const std::vector<float> base = randomImage(p.values.size(), 7, -1.0f, 2.0f);
    for (bool useCG : {false, true}) {
        const Probe f(coords, p.width, p.height, useCG);
        std::vector<float> reference = base;
        // The undisturbed solve gives the reference. It runs on a copy because it writes its
        // result into the image.
        const Fill::Vector expected = f(reference.data(), 1);
        for (const BlindCase& c : kBlindCases) {
            std::vector<float> image = base;
            std::size_t i = 0;
            if (c.fillPixels) {
                for (Eigen::Index k = 0; k < coords.rows(); ++k)
                    image[std::size_t(coords(k, 0)) * p.width + std::size_t(coords(k, 1))] = c.value(i++);
            } else {
                for (const Pixel& px : c.known)
                    image[std::size_t(px.first) * p.width + std::size_t(px.second)] = c.value(i++);
            }
            const Fill::Vector x = fillAndCheck(f, image, p.width, c.name);
            // The bits must match, since the same inputs lead to the same arithmetic. For
            // conjugate gradients this also means that the starting guess cannot come from the old
            // contents of the hole.
            EXPECT_TRUE(sameBits(x, expected)) << c.name << " (" << solverName(useCG) << ")";
        }
    }
}

TEST(FillSolve, SecondCallRepeatsTheFirst) {
    const Picture p = draw({"........", ".####...", ".#####..", "..###.#.", "........"});
    const Coords coords = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
    for (bool useCG : {false, true}) {
        const Probe f(coords, p.width, p.height, useCG);
        std::vector<float> image = randomImage(p.values.size(), 11, 0.0f, 1.0f);
        const Fill::Vector first = f(image.data(), 1);
        const std::vector<float> afterFirst = image;
        // The image now holds the filled values. An equal result shows that they do not feed back
        // into the solve and that the first call left nothing behind that alters the second.
        const Fill::Vector second = f(image.data(), 1);
        EXPECT_TRUE(sameBits(first, second)) << solverName(useCG);
        EXPECT_EQ(std::memcmp(image.data(), afterFirst.data(), image.size() * sizeof(float)), 0)
            << solverName(useCG);
    }
}

TEST(FillSolve, FillOrderDoesNotChangeThePicture) {
    const Picture p = draw({"........", ".####...", ".#####..", "..###.#.", "........"});
    const Coords scan = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
    // Fill pixel k of the scan order becomes n - 1 - k in the reversed one. The comparison needs a
    // tolerance because another order of the unknowns can round differently.
    const Coords reversed = scan.colwise().reverse();
    const std::vector<float> base = randomImage(p.values.size(), 5, 0.0f, 1.0f);

    std::vector<float> a = base;
    std::vector<float> b = base;
    const Fill::Vector xa = Fill(scan, p.width, p.height, false)(a.data(), 1);
    const Fill::Vector xb = Fill(reversed, p.width, p.height, false)(b.data(), 1);
    const Eigen::Index n = scan.rows();
    for (Eigen::Index k = 0; k < n; ++k)
        EXPECT_NEAR(xa(k), xb(n - 1 - k), 1e-6f) << "fill index " << k;
    for (std::size_t e = 0; e < a.size(); ++e)
        EXPECT_NEAR(a[e], b[e], 1e-6f) << "element " << e;
}

TEST(FillSolve, StrideFillsOneChannelOfAnInterleavedBuffer) {
    const Picture p = draw({"........", ".####...", ".#####..", "..###.#.", "........"});
    const Coords coords = Fill::findCoords<float>(p.values.data(), p.width, p.height, 1);
    const Probe f(coords, p.width, p.height, false);
    const std::size_t pixels = p.values.size();
    const std::vector<float> base = randomImage(3 * pixels, 13, -1.0f, 1.0f);

    for (int channel = 0; channel < 3; ++channel) {
        const std::string name = "channel " + std::to_string(channel);
        std::vector<float> planar(pixels);
        // The channel is copied out and solved on its own as the reference. Solving it in place
        // with stride 3 must give the same bits, and the helper checks that its two neighbour
        // channels stay as they were.
        for (std::size_t i = 0; i < pixels; ++i)
            planar[i] = base[3 * i + std::size_t(channel)];
        const Fill::Vector expected = f(planar.data(), 1);

        std::vector<float> interleaved = base;
        const Fill::Vector x = fillAndCheck(f, interleaved, p.width, std::size_t(channel), 3, name.c_str());
        EXPECT_TRUE(sameBits(x, expected)) << name;
    }
}

TEST(FillSolve, EachSolveReportsItsOutcomeAndIterations) {
    const std::uint32_t w = 12;
    const std::uint32_t h = 9;
    std::vector<float> mask(std::size_t(w) * h, 0.0f);
    // The hole is 5 rows by 7 columns, 35 unknowns with random values around it, too much for
    // conjugate gradients to settle in one step.
    for (int y = 2; y < 7; ++y)
        for (int x = 3; x < 10; ++x)
            mask[std::size_t(y) * w + std::size_t(x)] = 1.0f;
    const Coords coords = Fill::findCoords<float>(mask.data(), w, h, 1);
    const std::vector<float> base = randomImage(mask.size(), 5, 0.0f, 1.0f);

    struct Case {
        const char* name;
        bool useCG;
        int maxIterations;  // 0: Eigen's default
        Eigen::ComputationInfo info;
        bool someIterations;
    };
    const Case cases[] = {
        {"the factorisation", false, 0, Eigen::Success, false},
        {"conjugate gradients", true, 0, Eigen::Success, true},
        {"conjugate gradients cut short", true, 1, Eigen::NoConvergence, true},
    };
    for (const Case& c : cases) {
        Probe f(coords, w, h, c.useCG);
        // Before any solve the object must already report success and 0 iterations, so a caller
        // may ask at any time.
        EXPECT_EQ(f.info(), Eigen::Success) << c.name << ", before a solve";
        EXPECT_EQ(f.iterations(), 0) << c.name << ", before a solve";
        // The limit is set on the solver inside the built object, after construction and before
        // the solve, which has to respect it.
        if (c.maxIterations > 0)
            f.cg.setMaxIterations(c.maxIterations);
        std::vector<float> image = base;
        const Fill::Vector x = fillAndCheck(f, image, w, c.name);
        EXPECT_EQ(f.info(), c.info) << c.name;
        // The factorisation has no iterations to count. A solve that was cut short must report
        // exactly its limit, and one left to converge at least one.
        if (!c.someIterations)
            EXPECT_EQ(f.iterations(), 0) << c.name;
        else if (c.maxIterations > 0)
            EXPECT_EQ(f.iterations(), c.maxIterations) << c.name;
        else
            EXPECT_GT(f.iterations(), 0) << c.name;
        EXPECT_TRUE(x.allFinite()) << c.name << ": the last iterate is written back all the same";
    }

    // Without unknowns there is nothing to iterate on, yet the outcome must still read as success
    // rather than as a failed solve.
    Probe empty(toCoords({}), w, h, true);
    std::vector<float> image = base;
    fillAndCheck(empty, image, w, "no fill pixels");
    EXPECT_EQ(empty.info(), Eigen::Success);
    EXPECT_EQ(empty.iterations(), 0);
}

TEST(FillSolve, ConjugateGradientsAgreeWithTheFactorisation) {
    const std::uint32_t w = 40;
    const std::uint32_t h = 30;
    std::vector<float> mask(std::size_t(w) * h, 0.0f);
    // An ellipse with half axes 13 and 10 around (21, 15), plus the diagonals where x + y is a
    // multiple of 7. Pixels on a diagonal touch only at corners, so outside the ellipse they add
    // single-pixel holes and along its edge a ragged outline.
    for (int y = 5; y < 25; ++y)
        for (int x = 8; x < 34; ++x)
            if ((x - 21) * (x - 21) / 169.0 + (y - 15) * (y - 15) / 100.0 < 1.0 || (x + y) % 7 == 0)
                mask[std::size_t(y) * w + std::size_t(x)] = 1.0f;
    const Coords coords = Fill::findCoords<float>(mask.data(), w, h, 1);
    const std::vector<float> base = randomImage(mask.size(), 17, 0.0f, 4.0f);

    std::vector<float> a = base;
    std::vector<float> b = base;
    const Fill::Vector direct = Fill(coords, w, h, false)(a.data(), 1);
    const Fill::Vector iterative = Fill(coords, w, h, true)(b.data(), 1);
    ASSERT_EQ(direct.size(), iterative.size());
    // The tolerance scales with the image's value range of 0 to 4, so it allows 4e-5.
    EXPECT_LE((direct - iterative).cwiseAbs().maxCoeff(), 1e-5f * 4.0f);
}

TEST(FillSolve, EveryFilledPixelIsTheMeanOfItsNeighbours) {
    const std::uint32_t w = 64;
    const std::uint32_t h = 48;
    const float lo = -2.0f;
    const float hi = 3.0f;
    std::mt19937 rng(2024);
    std::bernoulli_distribution masked(0.4);
    std::vector<float> mask(std::size_t(w) * h);
    for (std::size_t i = 0; i < mask.size(); ++i)
        mask[i] = masked(rng) ? 1.0f : 0.0f;
    for (std::uint32_t y = 10; y < 30; ++y)  // one large hole besides the scatter
        for (std::uint32_t x = 20; x < 50; ++x)
            mask[y * w + x] = 1.0f;
    // The random mask also marks border pixels, but the search leaves those out. The steps of one
    // pixel or one row taken below therefore stay inside the image.
    const Coords coords = Fill::findCoords<float>(mask.data(), w, h, 1);
    const std::vector<float> base = randomImage(mask.size(), 99, lo, hi);

    for (bool useCG : {false, true}) {
        const Probe f(coords, w, h, useCG);
        std::vector<float> image = base;
        fillAndCheck(f, image, w, solverName(useCG));
        float worst = 0.0f;
        for (Eigen::Index k = 0; k < coords.rows(); ++k) {
            const std::size_t p = std::size_t(coords(k, 0)) * w + std::size_t(coords(k, 1));
            // Read from the image after the solve, so a neighbour may be a known pixel or another
            // filled one. This tests the result against the defining rule itself, without going
            // through the matrix or the neighbour codes.
            const float mean = 0.25f * (image[p - 1] + image[p + 1] + image[p - w] + image[p + w]);
            worst = std::max(worst, std::abs(image[p] - mean));
        }
        EXPECT_LE(worst, 1e-5f * (hi - lo)) << solverName(useCG) << ", " << coords.rows() << " fill pixels";
    }
}

}  // namespace
