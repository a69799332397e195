// The render's kernel cache, the keymix stages and the finish with its write-out, called
// directly with a hand-built main pass, a settings struct and an in-memory input 0.
#include <c10/core/CPUAllocator.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "render/GaussianKernelCache.h"
#include "render/Keymix.h"
#include "render/MatteOps.h"
#include "support/StageTest.h"

using namespace DD::Image;

namespace {

// Hands out CPU memory from the library's allocator until `allowed` allocations are used
// up, then refuses every request, as a machine out of memory would.
class RefusingAllocator final : public c10::Allocator {
public:
    // The base allocator is borrowed and must outlive this object. `allowed` counts allocations,
    // not bytes: with 2, the first two requests succeed whatever their size and the third throws.
    RefusingAllocator(c10::Allocator* base, int allowed) : base_(base), allowed_(allowed) {}
    c10::DataPtr allocate(size_t n) const override
    {
        if (allowed_ <= 0) throw std::runtime_error("test allocator: out of memory");
        --allowed_;
        // The block comes straight from the base allocator together with its own deleter, so a
        // tensor made here can be freed after this allocator is gone.
        return base_->allocate(n);
    }
    c10::DeleterFnPtr raw_deleter() const override { return base_->raw_deleter(); }

private:
    c10::Allocator* base_;
    // Mutable because `allocate` is const in the library's interface and still has to count down.
    mutable int allowed_;
};

// Installs a RefusingAllocator as the CPU allocator for its scope.
class RefuseCpuMemory {
public:
    // The current allocator is read first, since `refusing_` is built from `previous_`; the two
    // members must stay declared in that order. With the default of 0, the first allocation in the
    // scope already throws.
    explicit RefuseCpuMemory(int allowed = 0) : previous_(c10::GetCPUAllocator()), refusing_(previous_, allowed)
    {
        c10::SetCPUAllocator(&refusing_);
        // The library ignores a registration whose priority is below that of the current allocator
        // and gives no sign of it. Without this check, a test expecting an allocation failure
        // would run with normal memory.
        if (c10::GetCPUAllocator() != &refusing_) throw std::logic_error("the test allocator was not installed");
    }
    // The destructor body runs before the members are destroyed, so the library stops pointing at
    // `refusing_` while that object still exists.
    ~RefuseCpuMemory() { c10::SetCPUAllocator(previous_); }
    // The library holds the address of this object's `refusing_` member, and a copy would restore
    // the allocator a second time, so copying is ruled out.
    RefuseCpuMemory(const RefuseCpuMemory&) = delete;
    RefuseCpuMemory& operator=(const RefuseCpuMemory&) = delete;

private:
    c10::Allocator* previous_;
    RefusingAllocator refusing_;
};

std::vector<float> values(const at::Tensor& t)
{
    // A view may have strides or gaps, so the data is made contiguous before the raw pointer is
    // read as one row-major run. The tensor must hold floats. Comparing two such vectors with ==
    // treats -0.0 and 0.0 as equal and NaN as unequal to itself; the bitwise helpers further down
    // cover those cases.
    at::Tensor c = t.contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The kernel cache.

using KernelCacheTest = ztest::StageTest;

// `is_same` compares tensor identity rather than contents, so it tells a kernel returned from the
// cache apart from an equal one built again. The value comparisons against `gaussianKernel1D` then
// check that what is cached is also right.
TEST_F(KernelCacheTest, KeepsOneKernelPerOrientationAndRebuildsOnlyTheOneAskedFor)
{
    zembrix::GaussianKernelCache z;
    EXPECT_EQ(z.gaussKernelXSize, -1);
    EXPECT_EQ(z.gaussKernelYSize, -1);
    EXPECT_FALSE(z.gaussKernelX.defined());
    EXPECT_FALSE(z.gaussKernelY.defined());

    // True asks for the horizontal kernel, shaped {1, 1, 1, 51}, and false for the vertical one,
    // shaped {1, 1, 3, 1} at size 3. After this first request the vertical slot must still be
    // undefined with size -1.
    at::Tensor x51 = z.get(51, true);
    EXPECT_TRUE(z.get(51, true).is_same(x51));
    EXPECT_EQ(values(x51), values(zembrix::gaussianKernel1D(51, true)));
    EXPECT_EQ(x51.sizes(), at::IntArrayRef({1, 1, 1, 51}));
    EXPECT_EQ(z.gaussKernelXSize, 51);
    EXPECT_EQ(z.gaussKernelYSize, -1);
    EXPECT_FALSE(z.gaussKernelY.defined());

    at::Tensor y3 = z.get(3, false);
    EXPECT_EQ(y3.sizes(), at::IntArrayRef({1, 1, 3, 1}));
    EXPECT_TRUE(z.get(51, true).is_same(x51));

    // A new size replaces the kernel of that orientation alone: horizontal goes from 51 to 7,
    // while the vertical kernel of size 3 stays the same tensor.
    at::Tensor x7 = z.get(7, true);
    EXPECT_EQ(values(x7), values(zembrix::gaussianKernel1D(7, true)));
    EXPECT_EQ(z.gaussKernelXSize, 7);
    EXPECT_TRUE(z.get(3, false).is_same(y3));

    // A kernel that cannot be built leaves the previous one and its size.
    {
        RefuseCpuMemory refuse;
        // The build fails for want of memory here and, further down, for the even size 4 with
        // memory available. In both cases the cache may take over the new size and tensor only
        // once the build has succeeded; otherwise a later request for 9 would match the stored
        // size and return the kernel of size 3.
        EXPECT_THROW(z.get(9, false), std::exception);
        EXPECT_TRUE(z.get(7, true).is_same(x7));  // cached: nothing to allocate
    }
    EXPECT_THROW(z.get(4, false), std::exception);
    EXPECT_EQ(z.gaussKernelYSize, 3);
    EXPECT_TRUE(z.gaussKernelY.is_same(y3));
    EXPECT_TRUE(z.get(3, false).is_same(y3));
}

TEST_F(KernelCacheTest, TheBlurReusesItsKernelsAndRebuildsOnlyTheChangedAxis)
{
    // This is the fixture's cache. The test depends on `ctx()` handing this same object to the
    // blur, which is why it can watch the fields from outside.
    zembrix::GaussianKernelCache& z = kernels;
    const zembrix::PassEntry entry;
    zembrix::KeymixMatte keymix{at::zeros({1, 1, 6, 8})};
    ASSERT_TRUE(done(zembrix::blurKeymixMatte(settings, ctx(), entry, keymix)));
    // Copying a tensor copies a handle to the same storage, so these keep the first kernels alive
    // and allow the identity checks after the later blurs.
    at::Tensor x = z.gaussKernelX, y = z.gaussKernelY;
    EXPECT_EQ(z.gaussKernelXSize, 51);
    EXPECT_EQ(z.gaussKernelYSize, 51);

    ASSERT_TRUE(done(zembrix::blurKeymixMatte(settings, ctx(), entry, keymix)));
    EXPECT_TRUE(z.gaussKernelX.is_same(x));
    EXPECT_TRUE(z.gaussKernelY.is_same(y));

    // Index 1 is the vertical amount. At 2.4 the vertical kernel has size 7, while the horizontal
    // one, whose amount did not change, must still be the tensor of the first blur.
    settings.matte_blur[1] = 2.4f;
    ASSERT_TRUE(done(zembrix::blurKeymixMatte(settings, ctx(), entry, keymix)));
    EXPECT_TRUE(z.gaussKernelX.is_same(x));
    EXPECT_EQ(z.gaussKernelYSize, 7);
}

// ---------------------------------------------------------------------------------------
// The keymix stages and the finish.

namespace {

// A process region, box-relative, rows counted upwards.
using zembrix::Region;

// Region-local mattes, (row, column) top-down.
using MatteFn = std::function<float(int i, int j)>;
// Steps through 0, 0.25, 0.5, 0.75 and 1, so there are pixels with no matte, partial matte and
// full matte in every region used here. At (0, 1) it gives 2 % 5 / 4 = 0.5.
float softPattern(int i, int j) { return static_cast<float>((i + 2 * j) % 5) / 4.0f; }
float noMatte(int, int) { return 0.0f; }

// Channel, row and column go into separate decimal places, so a swapped channel, a flipped row or
// a shifted column changes the value: channel 1 at row 2, column 5 is 4.0205. All values are at
// least 3, above what the input formula gives for the colour channels.
float resultValue(int k, int i, int j) { return 3.0f + static_cast<float>(k) + 0.01f * i + 0.0001f * j; }

// Throws from fetchPlane, after filling the plane when `fillFirst` is set.
class FailingSource : public zhost::ImageSource {
public:
    FailingSource(const Box& box, const ChannelSet& channels, bool fillFirst)
        : ImageSource(box, channels), fillFirst_(fillFirst) {}
    void fetchPlane(ImagePlane& plane) override
    {
        // The qualified call runs the base class's copy into the plane instead of calling this
        // override again. The throw follows either way, so the flag decides what the plane holds
        // at the moment of failure.
        if (fillFirst_) ImageSource::fetchPlane(plane);
        throw std::runtime_error("upstream read failed");
    }

private:
    bool fillFirst_;
};

// The phases the keymix stages and the finish read, and the composite the finish makes.
struct Pass {
    zembrix::PassEntry entry;
    zembrix::Frame frame;
    zembrix::Crop crop;
    zembrix::RegionResult region;
    zembrix::CroppedMatte cropped;
    zembrix::KeymixMatte keymix;
    zembrix::Composite composite;
};

// Three coordinate systems meet in this fixture. Planes and input 0 use host pixels, x 10 to 25
// and y 20 to 31, with y upwards. Regions are relative to the box, also upwards. Tensors are
// indexed (row, column) from the top. `rowOf`, `colOf` and `inRegion` convert between them, and
// each expected value goes through one of these or through the flipped reference.
class KeymixTest : public ztest::StageTest {
protected:
    static constexpr int kW = 16;
    static constexpr int kH = 12;
    // The origin is not 0 and width differs from height, so a forgotten offset or a swapped axis
    // ends up at a different pixel or outside the box.
    const Box kBox{10, 20, 26, 32};
    // The formulas for input, result and matte give values from 0 up, so a plane sample that still
    // reads -7 was not written.
    static constexpr float kSentinel = -7.0f;

    void SetUp() override
    {
        image = &connect(0, kBox, Mask_RGBA);
        fillInput(*image);
    }

    // A quarter of the channel's number plus small steps for the position: pixel (13, 28) adds
    // 0.03 + 0.008 = 0.038. Tests that alter single input pixels must read the expected value from
    // `image` instead, since this formula does not know of the change.
    static float inputValue(Channel c, int x, int y)
    {
        return 0.25f * static_cast<float>(c) + 0.01f * static_cast<float>(x - 10) + 0.001f * static_cast<float>(y - 20);
    }
    static void fillInput(zhost::ImageSource& source)
    {
        foreach (c, source.channels())
            source.fill(c, [c](int x, int y) { return inputValue(c, x, y); });
    }

    // Pixel (x, y) of the box in the top-down tensors.
    static int rowOf(int y) { return kH - 1 - (y - 20); }
    // Columns need only the offset, whereas `rowOf` also mirrors: y = 31 is row 0 and y = 20 is
    // row 11.
    static int colOf(int x) { return x - 10; }

    // A main pass as the earlier stages leave it for the finish: the input over the box,
    // the result and the keymix matte over the region.
    Pass makePass(Region region, MatteFn matte, std::vector<Channel> chosen = {Chan_Red, Chan_Green, Chan_Blue})
    {
        // `chosen` must not be empty, because its size is used as a divisor below. The correction
        // image is left undefined; tests of the colour view add it themselves.
        Pass pass;
        pass.entry.box = kBox;
        pass.entry.W = kW;
        pass.entry.H = kH;
        pass.entry.chosen = chosen;
        pass.crop.setRegion(region);

        pass.frame.tensor_image_orig = at::zeros({1, 3, kH, kW});
        auto orig = pass.frame.tensor_image_orig.accessor<float, 4>();
        // The input tensor has three channels whatever was chosen, so a shorter list repeats:
        // {green} fills all three with green, and {red, blue} gives red, blue, red.
        for (int k = 0; k < 3; ++k)
            for (int y = 20; y < 32; ++y)
                for (int x = 10; x < 26; ++x)
                    orig[0][k][rowOf(y)][colOf(x)] = inputValue(chosen[k % chosen.size()], x, y);

        // Result and matte have the size of the region, not of the box, and are indexed from the
        // region's own top left corner. Bringing them to box size is the job of the finish.
        pass.region.result = at::zeros({1, 3, region.height(), region.width()});
        pass.keymix.tensor_mask = at::zeros({1, 1, region.height(), region.width()});
        auto res = pass.region.result.accessor<float, 4>();
        auto m = pass.keymix.tensor_mask.accessor<float, 4>();
        for (int i = 0; i < region.height(); ++i)
            for (int j = 0; j < region.width(); ++j) {
                for (int k = 0; k < 3; ++k) res[0][k][i][j] = resultValue(k, i, j);
                m[0][0][i][j] = matte(i, j);
            }
        return pass;
    }

    // The same pass before the keymix stages: the matte as the crop leaves it.
    static void beforeKeymixStages(Pass& pass) { pass.cropped.tensor_mask = std::move(pass.keymix.tensor_mask); }

    // Where pixel (x, y) lies in the region: its region-local (i, j), or false outside.
    static bool inRegion(const Region& region, int x, int y, int& i, int& j)
    {
        // The region's top edge lies `kH - region.t` rows below the top of the box. For `kInside`
        // that is 3, so pixel (13, 28) in row 3, column 3 becomes (0, 0), and pixel (20, 22)
        // becomes (6, 7), the last one inside.
        int row = rowOf(y), col = colOf(x);
        i = row - (kH - region.t);
        j = col - region.x;
        // `i` and `j` are set for outside pixels too, where they can be negative or too large.
        // Callers must not index a region tensor with them unless this returns true.
        return i >= 0 && i < region.height() && j >= 0 && j < region.width();
    }

    // `comps` is passed apart from the channel set so that a plane with a mismatched layout can be
    // built. The fill covers width * height * comps samples, and since each sample gets the same
    // value it works for packed and unpacked planes alike.
    static ImagePlane sentinelPlane(const Box& box, bool packed, const ChannelSet& channels, int comps)
    {
        ImagePlane p(box, packed, channels, comps);
        p.makeWritable();
        std::fill(p.writable(), p.writable() + static_cast<size_t>(box.w()) * box.h() * comps, kSentinel);
        return p;
    }
    ImagePlane rgbaPlane() { return sentinelPlane(kBox, false, Mask_RGBA, 4); }
    // Copies the whole buffer in storage order, whatever the layout, so two snapshots can show
    // that no sample changed.
    static std::vector<float> data(const ImagePlane& p)
    {
        return std::vector<float>(p.readable(), p.readable() + static_cast<size_t>(p.bounds().w()) * p.bounds().h() *
                                                                   p.nComps());
    }
    static float px(const ImagePlane& p, Channel c, int x, int y) { return p.at(x, y, p.chanNo(c)); }

    // A negative zero in green at the given pixels of input 0 and of the pass's input
    // image: a blend with a weight of 0 would turn it positive.
    void negativeZeros(Pass& pass, const std::vector<std::pair<int, int>>& pixels)
    {
        // With weight 0 a blend computes 0 * result + 1 * -0.0, and adding +0.0 to -0.0 gives
        // +0.0. Input 0 and the pass's tensor are changed together, since one provides the
        // expected value and the other is what the finish reads. Index 1 is green only with the
        // default channel list, so passes with other choices must not use this.
        for (const auto& p : pixels) {
            image->set(Chan_Green, p.first, p.second, -0.0f);
            pass.frame.tensor_image_orig[0][1][rowOf(p.second)][colOf(p.first)] = -0.0f;
        }
    }
    // Tells -0.0 from 0.0, which == does not, and accepts a NaN that has the same bits.
    static bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    // The keymix composite of one pixel: the result over the input where the matte is above 0.
    static float keymixed(float m, float result, float in) { return m > 0.0f ? m * result + (1.0f - m) * in : in; }


    // The finishing stage as the main pass runs it: the finish, its progress, the write-out.
    void finishAndWriteOut(Pass& pass, ImagePlane& plane)
    {
        // The write-out runs only if `proceed` returned true for the finish. `pass.region` is
        // moved into the finish, so a test that needs the result or the correction image for its
        // expectations must use them before calling this. The composite stays in `pass` for later
        // checks, and failures show up in `errors()`.
        if (zembrix::proceed(ctx(), zembrix::Stage::Finishing,
                             zembrix::finish(settings, ctx(), pass.entry, pass.frame, pass.crop, std::move(pass.region),
                                             pass.keymix, plane, pass.composite)))
            zembrix::proceed(ctx(), zembrix::Stage::WriteOut,
                             zembrix::writeOut(ctx(), pass.entry, pass.composite, plane));
    }

    zhost::ImageSource* image = nullptr;
};

const Region kFull{0, 0, 16, 12};
// Eight columns by seven rows, with margins of 3 left, 5 right, 3 above and 2 below. The unequal
// opposite margins make a swapped pair of paddings visible.
const Region kInside{3, 2, 11, 9};
// Seven by seven, touching the right and top edges of the box, so the padding there is 0 while 9
// columns are added on the left and 5 rows below.
const Region kTopRight{9, 5, 16, 12};

}  // namespace

TEST_F(KeymixTest, CompositesTheResultOverTheInputWhereTheMatteIsAboveZero)
{
    struct Case {
        const char* name;
        int process;
        Region region;
        MatteFn matte;
    };
    const Case cases[] = {
        {"full frame, soft matte", 0, kFull, softPattern},
        {"specified region", 1, kInside, softPattern},
        {"region at the top right corner", 3, kTopRight, softPattern},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.process = zembrix::ProcessMode(c.process);
        // Forgets the progress of the previous case, so the single 1.0 expected below belongs to
        // this run: the finish reports it and the write-out adds nothing.
        host.reported.clear();
        Pass pass = makePass(c.region, c.matte);
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();
        EXPECT_EQ(progress(), std::vector<double>{1.0});

        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x) {
                int i, j;
                // Outside the region the matte counts as 0, so the input is expected there. Inside
                // `kInside`, pixel (14, 28) is (0, 1) with matte 0.5, and its red must be 0.5 *
                // 3.0001 + 0.5 * input.
                float m = inRegion(c.region, x, y, i, j) ? c.matte(i, j) : 0.0f;
                for (int k = 0; k < 3; ++k) {
                    Channel ch = static_cast<Channel>(Chan_Red + k);
                    float in = inputValue(ch, x, y);
                    // Blended pixels are allowed a rounding difference, but where the matte is 0
                    // the input must arrive exactly, as it is to be selected and not computed.
                    if (m > 0.0f)
                        EXPECT_NEAR(px(plane, ch, x, y), keymixed(m, resultValue(k, i, j), in), 1e-6)
                            << "channel " << k << " at " << x << ", " << y;
                    else
                        EXPECT_EQ(px(plane, ch, x, y), in) << "channel " << k << " at " << x << ", " << y;
                }
                EXPECT_EQ(px(plane, Chan_Alpha, x, y), inputValue(Chan_Alpha, x, y));
            }
    }
}

TEST_F(KeymixTest, WithNoHoleTheOutputIsInput0BitForBit)
{
    for (int process : {0, 3}) {
        SCOPED_TRACE(process == 0 ? "full frame" : "region");
        settings.process = zembrix::ProcessMode(process);
        Region region = process == 0 ? kFull : kInside;
        Pass pass = makePass(region, noMatte);
        // At y = 27 the pixel x = 16 lies inside `kInside`, while x = 10 and x = 25 lie to its
        // left and right. This covers both the pixels the matte rules out and those the region
        // does not reach.
        negativeZeros(pass, {{10, 27}, {16, 27}, {25, 27}});
        // A blend with a weight of 0 would turn this into NaN.
        pass.region.result.fill_(std::numeric_limits<float>::infinity());
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();
        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x)
                foreach (ch, plane.channels()) {
                    // Read from the source rather than from `inputValue`, because of the negative
                    // zeros placed above.
                    float got = px(plane, ch, x, y), in = image->get(ch, x, y);
                    ASSERT_TRUE(sameBits(got, in))
                        << getName(ch) << " at " << x << ", " << y << ": " << got << " for " << in;
                }
    }
}

namespace {

// The finish as the whole-frame formulas give it: result and matte padded to the box,
// the composite over every pixel, the views, and the flip to bottom-up rows.
struct WholeFrame {
    at::Tensor result, matte_out;
};

// Serves as the reference for the finish. It follows the plain formulas over the full box,
// including what they do to NaN and signed zeros. It reads `pass.region`, so it must run before
// the finish takes that over.
WholeFrame wholeFrameFinish(const zembrix::RenderSettings& n, const Pass& pass)
{
    const bool full = n.process == zembrix::ProcessMode::FullFrame;
    const zembrix::Crop& c = pass.crop;
    // Padding is listed from the last dimension back: left, right, top, bottom. Tensor rows run
    // downwards, so the top padding is H minus the region's upper edge. For `kInside` this is {3,
    // 5, 3, 2}, turning 8 by 7 into 16 by 12.
    const std::vector<int64_t> pad{c.region_x, pass.entry.W - c.region_r, pass.entry.H - c.region_t, c.region_y};
    const at::Tensor& orig = pass.frame.tensor_image_orig;
    at::Tensor result = full ? pass.region.result : at::constant_pad_nd(pass.region.result, pad, 0);
    at::Tensor m = full ? pass.keymix.tensor_mask : at::constant_pad_nd(pass.keymix.tensor_mask, pad, 0);
    if (n.keymix) {
        // NaN > 0 is false, so a NaN in the matte selects the input, and so does -0.0. `where`
        // picks one value per pixel, so a NaN computed in the blend does not reach pixels that
        // take the input.
        result = at::where(m > 0, m * result + (1 - m) * orig, orig);
    } else if (!full) {
        // Inside the region the weights are 1 and 0, yet 0 * orig is still added: an infinite
        // input makes the pixel NaN, and a result of -0.0 becomes 0.0 when the input is positive.
        // A finish that merely copied the region's result would differ here. With the full frame
        // and keymix off, the result passes through untouched.
        at::Tensor rm = at::constant_pad_nd(at::ones({1, 3, c.region_height, c.region_width}), pad, 0);
        result = at::where(rm > 0, rm * result + (1 - rm) * orig, orig);
    }
    WholeFrame out;
    // The matte is taken whether or not keymix is on, and before any view is applied. A NaN
    // becomes 0 in the binary matte and stays NaN in the soft one. Dimension 2 holds the rows, so
    // the flip makes them run upwards.
    if (pass.entry.alphaMatte) out.matte_out = at::flip(n.output_matte_binary ? (m > 0).to(at::kFloat) : m, {2});
    if (n.keymix_visualize) {
        at::Tensor overlay = m.repeat({1, 3, 1, 1});
        // Channels 1 and 2 of the overlay are zeroed, but zero is still added to them, which turns
        // -0.0 into 0.0 there and outside the region too.
        overlay.index_put_({0, at::indexing::Slice(1, 3), at::indexing::Slice(), at::indexing::Slice()}, 0);
        result = result + 0.1 * overlay;
    }
    // The correction image replaces everything computed so far, the overlay included. Padding
    // gives 0 outside the region, not the input.
    if (n.color_matching && n.color_visualize && pass.region.tensor_regionfill.defined())
        result = full ? pass.region.tensor_regionfill : at::constant_pad_nd(pass.region.tensor_regionfill, pad, 0);
    out.result = at::flip(result, {2});
    return out;
}

bool sameTensorBits(const at::Tensor& a, const at::Tensor& b)
{
    // Viewing the floats as integers of the same width compares their bits, so equal NaNs match
    // and the two zeros do not. Both tensors must hold 32-bit floats.
    return a.sizes() == b.sizes() && at::equal(a.contiguous().view(at::kInt), b.contiguous().view(at::kInt));
}

}  // namespace

TEST_F(KeymixTest, TheFinishGivesTheWholeFrameFormulasBitForBit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Signed zeros, infinities and NaN in the input, the result and the matte, inside the
    // region and out, where a blend over the whole frame would show any shortcut.
    const auto special = [&](Pass& pass) {
        const float odd[] = {-0.0f, inf, -inf, nan, 0.0f};
        float* o = pass.frame.tensor_image_orig.data_ptr<float>();
        // Every seventh sample takes the next value of the list: index 0 gets -0.0, 7 infinity, 14
        // minus infinity, 21 NaN, 28 zero, then again from the start. Writing through the raw
        // pointer relies on the tensors being contiguous, as `makePass` creates them.
        for (int64_t i = 0; i < pass.frame.tensor_image_orig.numel(); i += 7) o[i] = odd[(i / 7) % 5];
        float* r = pass.region.result.data_ptr<float>();
        for (int64_t i = 3; i < pass.region.result.numel(); i += 11) r[i] = odd[(i / 11) % 5];
        float* m = pass.keymix.tensor_mask.data_ptr<float>();
        // The indices 2, 11, 20 and so on alternate between even and odd, so NaN and -0.0 take
        // turns. The different strides 7, 11 and 9 make the special values meet in varying
        // combinations.
        for (int64_t i = 2; i < pass.keymix.tensor_mask.numel(); i += 9) m[i] = i % 2 ? -0.0f : nan;
    };
    const std::pair<int, Region> regions[] = {{0, kFull}, {1, kInside}, {3, kTopRight}};
    for (const auto& [process, region] : regions)
        for (int knobs = 0; knobs < 32; ++knobs) {
            settings.process = zembrix::ProcessMode(process);
            settings.keymix = knobs & 1;
            settings.keymix_visualize = knobs & 2;
            settings.color_visualize = knobs & 4;
            settings.output_matte_binary = knobs & 8;
            const bool alphaMatte = knobs & 16;
            SCOPED_TRACE("process " + std::to_string(process) + ", knobs " + std::to_string(knobs));
            Pass pass = makePass(region, softPattern);
            pass.entry.alphaMatte = alphaMatte;
            special(pass);
            // Derived after the special values went in, so the correction image carries infinities
            // and NaN as well.
            pass.region.tensor_regionfill = pass.region.result * 0.5 + 0.25;
            // Has to come before `finishAndWriteOut`, which moves the region's tensors away.
            const WholeFrame want = wholeFrameFinish(settings, pass);
            ImagePlane plane = rgbaPlane();
            finishAndWriteOut(pass, plane);
            ASSERT_TRUE(errors().empty()) << host.lastError();
            EXPECT_TRUE(sameTensorBits(pass.composite.result, want.result));
            if (alphaMatte) {
                EXPECT_TRUE(sameTensorBits(pass.composite.matte_out, want.matte_out));
            }

            // The plane holds them too, rows bottom-up; alpha is input 0's unless the matte goes there.
            const auto result = want.result.accessor<float, 4>();
            int wrong = 0;
            std::string first;
            for (int y = kBox.y(); y < kBox.t(); ++y)
                for (int x = kBox.x(); x < kBox.r(); ++x) {
                    // The reference is already flipped, so its row is simply the distance from the
                    // bottom of the box, without `rowOf`.
                    const int row = y - kBox.y(), col = x - kBox.x();
                    for (int k = 0; k < 4; ++k) {
                        const Channel ch = static_cast<Channel>(Chan_Red + k);
                        // The matte is read only when it was requested; otherwise `want.matte_out`
                        // is undefined and must not be indexed.
                        const float expected = k < 3       ? result[0][k][row][col]
                                               : alphaMatte ? want.matte_out[0][0][row][col].item<float>()
                                                            : image->get(Chan_Alpha, x, y);
                        // The counter goes up on each mismatch, because the increment is evaluated
                        // only when the bits differ, but the text is kept for the first one alone.
                        // One summary per combination replaces thousands of possible failure
                        // lines.
                        if (!sameBits(px(plane, ch, x, y), expected) && wrong++ == 0)
                            first = getName(ch) + std::string(" at ") + std::to_string(x) + ", " + std::to_string(y);
                    }
                }
            EXPECT_EQ(wrong, 0) << "the first at " << first;
        }
}

TEST_F(KeymixTest, WithKeymixOffTheRegionOrTheWholeFrameTakesTheResult)
{
    settings.keymix = false;
    for (int process : {1, 0}) {
        Region region = process == 0 ? kFull : kInside;
        SCOPED_TRACE(process == 0 ? "full frame" : "specified region");
        settings.process = zembrix::ProcessMode(process);
        // The keymix matte plays no part: it is 0 over half the region.
        Pass pass = makePass(region, softPattern);
        negativeZeros(pass, {{10, 27}, {25, 21}});  // outside the region
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();

        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x) {
                int i, j;
                bool inside = inRegion(region, x, y, i, j);
                for (int k = 0; k < 3; ++k) {
                    Channel ch = static_cast<Channel>(Chan_Red + k);
                    // Bit equality is possible inside the region because the weights are exactly 1
                    // and 0 and this input is finite. In the full frame run the two altered pixels
                    // are inside too and must show the result.
                    EXPECT_TRUE(sameBits(px(plane, ch, x, y), inside ? resultValue(k, i, j) : image->get(ch, x, y)))
                        << "channel " << k << " at " << x << ", " << y;
                }
                EXPECT_EQ(px(plane, Chan_Alpha, x, y), inputValue(Chan_Alpha, x, y));
            }
    }
}

TEST_F(KeymixTest, WritesOnlyTheChosenChannelsAndTakesTheRestFromInput0)
{
    const std::vector<std::vector<Channel>> choices = {
        {Chan_Green}, {Chan_Red, Chan_Blue}, {Chan_Red, Chan_Green, Chan_Blue}, {Chan_Alpha}};
    settings.keymix = false;
    settings.process = zembrix::ProcessMode(0);
    for (const auto& chosen : choices) {
        SCOPED_TRACE(std::to_string(chosen.size()) + " channels, first " + getName(chosen[0]));
        Pass pass = makePass(kFull, softPattern, chosen);
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();

        foreach (ch, plane.channels()) {
            // The position in `chosen` picks the channel of the result, not the channel's own
            // number. With {red, blue}, blue takes result channel 1, which starts at 4, and not
            // channel 2. A position equal to the list's size means the channel was not chosen and
            // must come from input 0.
            auto k = std::find(chosen.begin(), chosen.end(), ch) - chosen.begin();
            for (int y = 20; y < 32; ++y)
                for (int x = 10; x < 26; ++x)
                    EXPECT_EQ(px(plane, ch, x, y), k < static_cast<long>(chosen.size())
                                                       ? resultValue(static_cast<int>(k), rowOf(y), colOf(x))
                                                       : inputValue(ch, x, y))
                        << getName(ch) << " at " << x << ", " << y;
        }
    }
}

TEST_F(KeymixTest, TheOutputMatteGoesIntoAlphaBinaryOrSoftAndEndsAtTheRegion)
{
    struct Case {
        const char* name;
        bool binary;
        bool keymix;
        std::vector<Channel> chosen;
    };
    // The third case shows that the matte is written even when keymix does not use it. In the last
    // one alpha is both a chosen channel and the matte's target, and the matte must win.
    const Case cases[] = {
        {"binary", true, true, {Chan_Red, Chan_Green, Chan_Blue}},
        {"soft", false, true, {Chan_Red, Chan_Green, Chan_Blue}},
        {"soft, keymix off", false, false, {Chan_Red, Chan_Green, Chan_Blue}},
        {"binary, alpha also chosen", true, true, {Chan_Green, Chan_Alpha}},
    };
    settings.process = zembrix::ProcessMode(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.output_matte_binary = c.binary;
        settings.keymix = c.keymix;
        Pass pass = makePass(kInside, softPattern, c.chosen);
        pass.entry.alphaMatte = true;
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();

        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x) {
                int i, j;
                bool inside = inRegion(kInside, x, y, i, j);
                float m = inside ? softPattern(i, j) : 0.0f;
                // A matte of 0.25 becomes 1 in the binary output and stays 0.25 in the soft one;
                // outside the region both are 0.
                float expected = c.binary ? (m > 0.0f ? 1.0f : 0.0f) : m;
                EXPECT_EQ(px(plane, Chan_Alpha, x, y), expected) << "alpha at " << x << ", " << y;
                // The first chosen channel holds the composite whatever alpha receives.
                float in = inputValue(c.chosen[0], x, y);
                float r0 = inside ? resultValue(0, i, j) : in;
                if (c.keymix) r0 = keymixed(m, r0, in);
                EXPECT_NEAR(px(plane, c.chosen[0], x, y), r0, 1e-6) << "at " << x << ", " << y;
            }
        // The matte was made at 7 by 8 and must come out at the size of the box.
        EXPECT_EQ(pass.composite.matte_out.sizes(), at::IntArrayRef({1, 1, kH, kW}));
    }

    // A plane without alpha gets the processed channels and nothing else.
    Pass pass = makePass(kInside, softPattern);
    // Asking for an alpha matte when the plane has no alpha must not be an error. The pixel
    // checked at the end lies outside the region, so finding the input there instead of -7 shows
    // that the write-out ran.
    pass.entry.alphaMatte = true;
    ImagePlane rgb = sentinelPlane(kBox, false, Mask_RGB, 3);
    finishAndWriteOut(pass, rgb);
    ASSERT_TRUE(errors().empty()) << host.lastError();
    EXPECT_EQ(px(rgb, Chan_Red, 10, 20), inputValue(Chan_Red, 10, 20));
}

TEST_F(KeymixTest, TheOverlayRaisesOnlyTheFirstChannelByATenthOfTheMatte)
{
    settings.keymix_visualize = true;
    settings.process = zembrix::ProcessMode(1);
    Pass pass = makePass(kInside, softPattern);
    ImagePlane plane = rgbaPlane();
    finishAndWriteOut(pass, plane);
    ASSERT_TRUE(errors().empty()) << host.lastError();

    for (int y = 20; y < 32; ++y)
        for (int x = 10; x < 26; ++x) {
            int i, j;
            float m = inRegion(kInside, x, y, i, j) ? softPattern(i, j) : 0.0f;
            for (int k = 0; k < 3; ++k) {
                Channel ch = static_cast<Channel>(Chan_Red + k);
                float in = inputValue(ch, x, y);
                // Outside the region `i` and `j` are out of range, which does no harm:
                // `resultValue` is plain arithmetic and `keymixed` drops it when the matte is 0.
                // Where the matte is 0.5, the first channel is then raised by 0.05.
                float composite = keymixed(m, resultValue(k, i, j), in);
                EXPECT_NEAR(px(plane, ch, x, y), k == 0 ? composite + 0.1f * m : composite, 1e-6)
                    << "channel " << k << " at " << x << ", " << y;
            }
            EXPECT_EQ(px(plane, Chan_Alpha, x, y), inputValue(Chan_Alpha, x, y));
        }
}

TEST_F(KeymixTest, TheColourViewShowsOnlyTheCorrectionImage)
{
    struct Case {
        const char* name;
        bool matching, view, overlay, haveCorrection;
        int process;
        bool expectCorrection;
    };
    // The settings live on from case to case, so each case states all the switches it depends on.
    // The view applies only if colour matching is on and a correction image exists; otherwise the
    // normal composite is expected.
    const Case cases[] = {
        {"region", true, true, false, true, 1, true},
        {"region, with the overlay", true, true, true, true, 1, true},
        {"full frame", true, true, false, true, 0, true},
        {"colour matching off", false, true, false, true, 1, false},
        {"no correction image yet", true, true, false, false, 1, false},
    };
    auto correction = [](int k, int i, int j) { return 0.5f + 0.1f * k + 0.001f * i + 0.00001f * j; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.color_matching = c.matching;
        settings.color_visualize = c.view;
        settings.keymix_visualize = c.overlay;
        settings.process = zembrix::ProcessMode(c.process);
        Region region = c.process == 0 ? kFull : kInside;
        Pass pass = makePass(region, softPattern);
        if (c.haveCorrection) {
            pass.region.tensor_regionfill = at::zeros({1, 3, region.height(), region.width()});
            auto f = pass.region.tensor_regionfill.accessor<float, 4>();
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < region.height(); ++i)
                    for (int j = 0; j < region.width(); ++j) f[0][k][i][j] = correction(k, i, j);
        }
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();

        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x) {
                int i, j;
                bool inside = inRegion(region, x, y, i, j);
                float m = inside ? softPattern(i, j) : 0.0f;
                for (int k = 0; k < 3; ++k) {
                    Channel ch = static_cast<Channel>(Chan_Red + k);
                    float in = inputValue(ch, x, y);
                    float expected = keymixed(m, resultValue(k, i, j), in);
                    // The correction is shown without the matte and without the overlay, and the
                    // surroundings are 0 rather than the input.
                    if (c.expectCorrection) expected = inside ? correction(k, i, j) : 0.0f;
                    EXPECT_NEAR(px(plane, ch, x, y), expected, 1e-6) << "channel " << k << " at " << x << ", " << y;
                }
            }
    }
}

TEST_F(KeymixTest, TheFinishPrintsItsPaddingLinesWithDebugOn)
{
    settings.debug = true;
    settings.process = zembrix::ProcessMode(1);
    settings.color_visualize = true;
    Pass pass = makePass(kInside, softPattern);
    pass.region.tensor_regionfill = at::zeros({1, 3, kInside.height(), kInside.width()});
    ImagePlane plane = rgbaPlane();
    // The text is compared whole, so an extra line, a missing one or another order fails. Sizes
    // are those after padding: the 7 by 8 region has become 12 by 16.
    testing::internal::CaptureStdout();
    finishAndWriteOut(pass, plane);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Process region, padded up to result sizes: [1, 3, 12, 16]\n"
              "Process region, padded up to tensor_mask sizes: [1, 1, 12, 16]\n"
              "Process region, padded up to tensor_regionfill sizes: [1, 3, 12, 16]\n");
}

TEST_F(KeymixTest, DilationAndBlurRunOnlyWhenAnAmountIsAboveZeroAndTheMatteIsUsed)
{
    struct Case {
        const char* name;
        bool keymix, overlay, alphaMatte;
        float dilation[2], blur[2];
        bool dilates, blurs;
    };
    // One amount above 0 is enough to start a stage, as in {3, 0}, and a negative amount beside a
    // 0 does not. NaN compares false with 0, so it counts as no amount. With keymix, overlay and
    // alpha matte all off, large amounts change nothing.
    const Case cases[] = {
        {"keymix, defaults", true, false, false, {40, 40}, {20, 20}, true, true},
        {"overlay only", false, true, false, {3, 0}, {0, 2}, true, true},
        {"output matte only", false, false, true, {0, 1}, {1, 0}, true, true},
        {"matte not used", false, false, false, {40, 40}, {20, 20}, false, false},
        {"no dilation", true, false, false, {0, -2}, {2.4f, 0}, false, true},
        {"no blur", true, false, false, {0.5f, 0}, {-1, 0}, true, false},
        {"NaN amounts", true, false, false, {NAN, NAN}, {NAN, 0}, false, false},
    };
    at::Tensor matte = at::zeros({1, 1, 9, 13});
    matte[0][0][4][6] = 1.0f;
    matte[0][0][0][0] = 0.5f;
    for (bool debug : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (debug ? ", debug on" : ""));
            zembrix::RenderSettings& z = settings;
            z.debug = debug;
            z.keymix = c.keymix;
            z.keymix_visualize = c.overlay;
            std::copy(c.dilation, c.dilation + 2, z.matte_dilation);
            std::copy(c.blur, c.blur + 2, z.matte_blur);
            zembrix::PassEntry entry;
            entry.alphaMatte = c.alphaMatte;
            // Cloned because the stage takes the tensor over; `matte` itself must keep its values
            // for the expectations and the cases to come.
            zembrix::CroppedMatte cropped{matte.clone()};
            zembrix::KeymixMatte keymix;

            at::Tensor expected = c.dilates ? zembrix::dilateMatte(matte, c.dilation[0], c.dilation[1]) : matte;
            testing::internal::CaptureStdout();
            const bool dilated = done(zembrix::dilateKeymixMatte(z, ctx(), entry, std::move(cropped), keymix));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), debug && c.dilates ? "Done dilating the matte\n" : "");
            // Asserted only after the captured output has been fetched. A failed assertion leaves
            // the test at once, and leaving in between would keep the capture open.
            ASSERT_TRUE(dilated);
            EXPECT_EQ(values(keymix.tensor_mask), values(expected)) << "after the dilation";
            // `std::move` by itself is only a cast, so this checks that the stage really took the
            // tensor, also in the cases where no dilation runs.
            EXPECT_FALSE(cropped.tensor_mask.defined()) << "the cropped matte is handed on";

            // The blur's own lines, as blurMatte prints them for these amounts.
            std::ostringstream blurLines;
            // Works on the dilated expectation, so the two stages are checked as a chain. The
            // kernels are built directly here, which means the cache used by the stage must give
            // the same values.
            if (c.blurs)
                expected = zembrix::blurMatte(expected, c.blur[0], c.blur[1], zembrix::gaussianKernel1D, &blurLines);
            testing::internal::CaptureStdout();
            const bool blurred = done(zembrix::blurKeymixMatte(z, ctx(), entry, keymix));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), debug ? blurLines.str() : "");
            ASSERT_TRUE(blurred);
            EXPECT_EQ(values(keymix.tensor_mask), values(expected)) << "after the blur";
            EXPECT_TRUE(keymix.tensor_mask.device().is_cpu());
        }
    // The pipeline reports the progress around these stages, they do not.
    EXPECT_TRUE(progress().empty());
    EXPECT_TRUE(errors().empty());

    settings.debug = true;
    // The last case left keymix on and the second amount at NaN, so here a single positive amount
    // stands beside a NaN and the dilation must still run.
    settings.matte_dilation[0] = 1;
    const zembrix::PassEntry entry;
    zembrix::CroppedMatte cropped{matte.clone()};
    zembrix::KeymixMatte keymix;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(done(zembrix::dilateKeymixMatte(settings, ctx(), entry, std::move(cropped), keymix)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Done dilating the matte\n");
}

TEST_F(KeymixTest, TheMattesEndAtTheRegionEdgeHoweverLargeTheDilation)
{
    settings.process = zembrix::ProcessMode(3);
    // The blur would pull the soft matte below 1 near the region's edges if it took the
    // surroundings as 0. Expecting 1 right up to the edge checks that it does not, which the
    // binary output could not show.
    settings.matte_blur[0] = settings.matte_blur[1] = 2.4f;  // defaults dilate by 80: the whole region and beyond
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "soft");
        settings.output_matte_binary = binary;
        // One full pixel near the middle of the 7 by 8 region; the dilation must spread it over
        // all of it.
        Pass pass = makePass(kInside, [](int i, int j) { return i == 3 && j == 4 ? 1.0f : 0.0f; });
        pass.entry.alphaMatte = true;
        beforeKeymixStages(pass);
        ASSERT_TRUE(
            done(zembrix::dilateKeymixMatte(settings, ctx(), pass.entry, std::move(pass.cropped), pass.keymix)));
        ASSERT_TRUE(done(zembrix::blurKeymixMatte(settings, ctx(), pass.entry, pass.keymix)));
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        ASSERT_TRUE(errors().empty()) << host.lastError();

        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x) {
                int i, j;
                bool inside = inRegion(kInside, x, y, i, j);
                EXPECT_NEAR(px(plane, Chan_Alpha, x, y), inside ? 1.0f : 0.0f, 1e-6) << x << ", " << y;
                if (inside) continue;
                for (Channel ch : {Chan_Red, Chan_Green, Chan_Blue})
                    EXPECT_EQ(px(plane, ch, x, y), inputValue(ch, x, y)) << getName(ch) << " at " << x << ", " << y;
            }
    }
}

TEST_F(KeymixTest, AFailingStageReportsItsMessageAndLeavesThePlaneUnwritten)
{
    // The stages in the render's order, each run only while the ones before succeeded;
    // from the failing stage on, no memory is to be had.
    using Stage = std::function<bool(Pass&, ImagePlane&)>;
    const Stage stages[] = {
        [&](Pass& p, ImagePlane&) {
            return done(zembrix::dilateKeymixMatte(settings, ctx(), p.entry, std::move(p.cropped), p.keymix));
        },
        [&](Pass& p, ImagePlane&) { return done(zembrix::blurKeymixMatte(settings, ctx(), p.entry, p.keymix)); },
        [&](Pass& p, ImagePlane& plane) {
            finishAndWriteOut(p, plane);
            return errors().empty();
        },
    };
    const char* const messages[] = {"Error dilating the matte", "Error blurring the matte",
                                    "Error in the finishing up stage"};
    settings.process = zembrix::ProcessMode(1);
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(messages[failing]);
        host.errors.clear();
        Pass pass = makePass(kInside, softPattern);
        beforeKeymixStages(pass);
        ImagePlane plane = rgbaPlane();
        int ran = 0;
        {
            // Optional, so that the refusal can begin in the middle of the loop. The block ends it
            // before the checks, which allocate memory of their own for the comparison plane.
            std::optional<RefuseCpuMemory> refuse;
            for (const Stage& stage : stages) {
                // With `failing` at 1, the dilation runs normally, memory is cut off before the
                // blur, and the finish must not be reached, so `ran` ends at 2.
                if (ran == failing) refuse.emplace();
                ++ran;
                if (!stage(pass, plane)) break;
            }
        }
        EXPECT_EQ(ran, failing + 1);
        EXPECT_EQ(errors(), std::vector<std::string>{messages[failing]});
        EXPECT_EQ(data(plane), data(rgbaPlane()));
        EXPECT_TRUE(progress().empty());
    }
    // Input 0 is read by the write-out, so no fetch may have happened in any of the three runs.
    EXPECT_EQ(image->fetchCount(), 0);
}

TEST_F(KeymixTest, AFailureInsideTheWriteOutLeavesWhatInput0Gave)
{
    for (bool fillFirst : {true, false}) {
        SCOPED_TRACE(fillFirst ? "input 0 fills the plane, then fails" : "input 0 fails at once");
        host.errors.clear();
        FailingSource failing(kBox, Mask_RGBA, fillFirst);
        fillInput(failing);
        // The host now points at a local object. It has to be set back before the end of the loop
        // body, and so before any assertion that could leave early.
        host.imageInput = &failing;
        Pass pass = makePass(kFull, softPattern);
        ImagePlane plane = rgbaPlane();
        finishAndWriteOut(pass, plane);
        host.imageInput = image;

        EXPECT_EQ(errors(), std::vector<std::string>{"Error in the finishing up stage"});
        // The fetch comes before the processed channels are written, so a failure in it leaves
        // either the full input or the untouched plane, with no result value, since those start at
        // 3.
        for (int y = 20; y < 32; ++y)
            for (int x = 10; x < 26; ++x)
                foreach (ch, plane.channels())
                    ASSERT_EQ(px(plane, ch, x, y), fillFirst ? inputValue(ch, x, y) : kSentinel)
                        << getName(ch) << " at " << x << ", " << y;
    }
    // Reported before the write-out began.
    EXPECT_EQ(progress(), (std::vector<double>{1.0, 1.0}));
}

TEST_F(KeymixTest, APlaneTheNodeDidNotAskForFailsTheFinishUntouched)
{
    ChannelSet withoutBlue(Mask_RGBA);
    withoutBlue -= Chan_Blue;
    struct Case {
        const char* name;
        ImagePlane plane;
    };
    // The shifted box has the right size but the wrong origin, so comparing sizes alone would
    // accept it. The last plane is consistent in itself, three channels with three components, and
    // is refused because blue was chosen.
    Case cases[] = {
        {"box shifted", sentinelPlane({11, 20, 27, 32}, false, Mask_RGBA, 4)},
        {"box wider", sentinelPlane({10, 20, 30, 32}, false, Mask_RGBA, 4)},
        {"box lower", sentinelPlane({10, 20, 26, 31}, false, Mask_RGBA, 4)},
        {"packed", sentinelPlane(kBox, true, Mask_RGBA, 4)},
        {"fewer components than channels", sentinelPlane(kBox, false, Mask_RGBA, 3)},
        {"no block for a chosen channel", sentinelPlane(kBox, false, withoutBlue, 3)},
    };
    settings.process = zembrix::ProcessMode(0);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.errors.clear();
        Pass pass = makePass(kFull, softPattern);
        pass.entry.alphaMatte = true;
        std::vector<float> before = data(c.plane);
        finishAndWriteOut(pass, c.plane);
        EXPECT_EQ(errors(), std::vector<std::string>{"Error in the finishing up stage"});
        EXPECT_EQ(data(c.plane), before);
    }
    EXPECT_TRUE(progress().empty());
    // Together with the empty progress this shows that the plane is checked within the finish,
    // ahead of its report and of any read from input 0.
    EXPECT_EQ(image->fetchCount(), 0);
}
