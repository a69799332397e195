#include "cli/ImageFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "cli/SrgbTables.h"

namespace zcli {

using namespace DD::Image;
namespace fs = std::filesystem;

namespace {

bool isIntegerType(const OIIO::TypeDesc& t)
{
    return t.basetype != OIIO::TypeDesc::FLOAT && t.basetype != OIIO::TypeDesc::HALF &&
           t.basetype != OIIO::TypeDesc::DOUBLE;
}

// Whether a format's writer holds the pixels of a file of type `in` as integers: EXR and
// HDR take floats only (integers become half), the formats of 8 and 16 bits integers
// only, the others the type they are given.
bool holdsIntegers(const std::string& format, const OIIO::TypeDesc& in)
{
    for (const char* floats : {"openexr", "hdr"})
        if (format == floats) return false;
    for (const char* integers : {"png", "jpeg", "bmp", "targa", "gif", "ico", "pnm", "webp", "sgi", "iff", "psd"})
        if (format == integers) return true;
    return isIntegerType(in);
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

// The node's working set where it repaints, in floats per pixel (see memoryNeeded).
constexpr double kRenderFloatsPerPixel = 64;
// What the process holds before any pixel: the tensor library, the plug-in, the readers.
constexpr std::uint64_t kProcessBytes = std::uint64_t{256} << 20;
// Pixels are read and written in strips of about this many bytes of floats.
constexpr size_t kStripBytes = size_t{8} << 20;

// A window's start and extent whose edges, and the host box made from them, stay well
// inside an int.
bool fitsHostBox(int start, int extent)
{
    constexpr long long kReach = 1LL << 29;
    return start > -kReach && start < kReach && extent > 0 && extent < kReach;
}

// Rows per strip of `sampleBytes` per sample, whole rows of tiles for a tiled file.
size_t stripRows(size_t width, size_t channels, size_t sampleBytes, size_t tileHeight, size_t height)
{
    size_t rows = std::max<size_t>(1, kStripBytes / std::max<size_t>(1, width * channels * sampleBytes));
    if (tileHeight > 0) rows = std::max<size_t>(1, rows / tileHeight) * tileHeight;
    return std::min(rows, height);
}

// A strip of floats, as the memory estimate counts it.
double stripBytes(const ImageHeader& h)
{
    const size_t rows = stripRows(static_cast<size_t>(h.data.width), h.channelCount(), sizeof(float),
                                  static_cast<size_t>(h.tileHeight), static_cast<size_t>(h.data.height));
    return static_cast<double>(rows) * h.data.width * static_cast<double>(h.channelCount()) * sizeof(float);
}

// A strip of `rows` x `width` x `channels` samples of `type`, all 0. A large one comes as
// fresh pages that are zero until first written, so that they are first touched by the
// threads that fill the strip, not here.
struct FreeStrip {
    void operator()(float* p) const { std::free(p); }
};
using StripBuffer = std::unique_ptr<float[], FreeStrip>;

StripBuffer stripBuffer(size_t rows, size_t width, size_t channels, OIIO::TypeDesc type)
{
    const size_t floats = (rows * width * channels * type.size() + sizeof(float) - 1) / sizeof(float);
    void* p = std::calloc(std::max<size_t>(floats, 1), sizeof(float));
    if (!p) throw std::bad_alloc();
    return StripBuffer(static_cast<float*>(p));
}

// Runs `task` on another thread while `work` runs on this one and returns when both are
// done; one after the other when no thread is to be had. `task` must not throw; when
// `work` does, the task is finished before the exception leaves.
template <class Task, class Work>
void alongside(const Task& task, const Work& work)
{
    std::future<void> running;
    try {
        running = std::async(std::launch::async, task);
    } catch (const std::system_error&) {
        task();
    }
    work();
    if (running.valid()) running.get();
}

// An object's own error first; OIIO's global one is cleared either way, so that it is
// not left pending for the next file.
template <class T>
std::string oiioError(T& object, const std::string& fallback)
{
    std::string own = object.geterror();
    std::string global = OIIO::geterror();
    return !own.empty() ? own : !global.empty() ? global : fallback;
}

// OIIO keeps its last error per thread; an empty text still needs a reason.
std::string oiioError(const std::string& fallback)
{
    std::string e = OIIO::geterror();
    return e.empty() ? fallback : e;
}

// The name of the temporary file being written, for the signal handler; empty when none.
char g_temporary[PATH_MAX] = {0};

extern "C" void removeTemporaryAndRaise(int sig)
{
    if (g_temporary[0]) unlink(g_temporary);
    signal(sig, SIG_DFL);
    raise(sig);
}

void rememberTemporary(const std::string& path)
{
    if (path.size() < sizeof g_temporary) {
        std::memcpy(g_temporary, path.c_str(), path.size() + 1);
    }
}

void forgetTemporary() { g_temporary[0] = '\0'; }

// Where a strip of the written window takes its samples: per channel, a plane's, and
// zeros outside the part of the box the planes hold.
struct StripSource {
    // Per channel: the plane's sample at the box's left column in the plane's first row,
    // its strides, and how its floats become the file's.
    struct Column {
        const float* base = nullptr;  // null: the plane holds no pixels, so zeros
        std::ptrdiff_t col = 0, row = 0;
        int bottom = 0;               // the plane's first row
        const SrgbEncoder* table = nullptr;
        bool curve = false;
    };
    size_t width = 0;                 // of the written window
    int top = 0, left = 0;            // the written window's top edge and left column, host coordinates
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::vector<Column> columns;
};

// Fills rows [begin, end) of the strip whose first row is row j0 of the written window
// (counted down from its top), interleaved, each sample through `convert` into `T`.
template <class T, class Convert>
void gatherRows(const StripSource& from, size_t j0, int begin, int end, T* strip, Convert&& convert)
{
    const size_t n = from.columns.size(), w = from.width;
    for (size_t j = static_cast<size_t>(begin); j < static_cast<size_t>(end); ++j) {
        T* row = strip + j * w * n;
        std::fill(row, row + w * n, convert(0.0f));
        const int y = from.top - 1 - static_cast<int>(j0 + j);
        if (y < from.y0 || y >= from.y1) continue;
        row += static_cast<size_t>(from.x0 - from.left) * n;
        const size_t width = static_cast<size_t>(from.x1 - from.x0);
        for (size_t i = 0; i < n; ++i) {
            const StripSource::Column& col = from.columns[i];
            if (!col.base) continue;
            const float* at = col.base + (y - col.bottom) * col.row;
            T* to = row + i;
            if (col.table)
                for (size_t k = 0; k < width; ++k) to[k * n] = convert((*col.table)(at[static_cast<std::ptrdiff_t>(k) * col.col]));
            else if (col.curve)
                for (size_t k = 0; k < width; ++k)
                    to[k * n] = convert(static_cast<float>(linearToSrgb(at[static_cast<std::ptrdiff_t>(k) * col.col])));
            else
                for (size_t k = 0; k < width; ++k) to[k * n] = convert(at[static_cast<std::ptrdiff_t>(k) * col.col]);
        }
    }
}

}  // namespace

void installTemporaryFileCleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, removeTemporaryAndRaise);
}

std::uint64_t ImageHeader::pixelCount() const
{
    return static_cast<std::uint64_t>(data.width) * static_cast<std::uint64_t>(data.height);
}

void ImageReader::fail(const std::string& why) const
{
    throw FileError("cannot read " + inQuotes(header_.path) + ": " + why);
}

template <class F>
void ImageReader::guarded(F&& step)
{
    try {
        step();
    } catch (const FileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

ImageReader::ImageReader(const std::string& path, Role role)
{
    header_.path = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) fail("no such file");
    if (fs::is_directory(path, ec)) fail("it is a folder");
    guarded([&] {
        // Files with alpha keep their colours as stored (a PNG's are not premultiplied).
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        in_ = OIIO::ImageInput::open(path, &config);
        if (!in_) fail(oiioError("not an image file OpenImageIO reads"));
        readHeader(role);
    });
}

ImageReader::ImageReader(const std::string& name, Role role, const std::string& format, OIIO::Filesystem::IOProxy& bytes)
{
    header_.path = name;
    guarded([&] {
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);
        in_ = OIIO::ImageInput::create(format);
        if (!in_) fail(oiioError("no reader for format " + format));
        if (!in_->supports("ioproxy") || !in_->set_ioproxy(&bytes))
            fail("the " + format + " reader cannot read from memory");
        OIIO::ImageSpec spec;
        if (!in_->open(name, spec, config)) fail(oiioError(*in_, "OpenImageIO gave no reason"));
        readHeader(role);
    });
}

ImageReader::~ImageReader() = default;

void ImageReader::readHeader(Role role)
{
    const OIIO::ImageSpec& spec = in_->spec();
    if (spec.deep) fail("deep images are not supported");
    if (spec.depth > 1) fail("volume images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) fail("the image holds no pixels");
    if (spec.full_width <= 0 || spec.full_height <= 0) fail("its display window is empty");
    // The host holds boxes as ints, and its channels are few.
    if (!fitsHostBox(spec.x, spec.width) || !fitsHostBox(spec.y, spec.height) ||
        !fitsHostBox(spec.full_x, spec.full_width) || !fitsHostBox(spec.full_y, spec.full_height))
        fail("its windows lie beyond what the host can place");
    if (spec.nchannels > Chan_Last)
        fail("it holds " + std::to_string(spec.nchannels) + " channels, more than the host's " +
             std::to_string(static_cast<int>(Chan_Last)));

    ImageHeader& h = header_;
    h.spec = spec;
    h.display = {spec.full_x, spec.full_y, spec.full_width, spec.full_height};
    h.data = {spec.x, spec.y, spec.width, spec.height};
    h.box = boxFromWindow(h.data, h.display);
    h.format = spec.format;
    h.unassociatedAlpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    h.tileHeight = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 0;

    const size_t n = static_cast<size_t>(spec.nchannels);
    std::map<std::string, std::string> firstFileName;
    for (size_t c = 0; c < n; ++c) {
        const std::string fileName = spec.channel_name(static_cast<int>(c));
        std::string hostName = hostChannelName(fileName.empty() ? "channel" + std::to_string(c) : fileName);
        auto [it, inserted] = firstFileName.emplace(hostName, fileName);
        if (!inserted)
            fail("its channels " + inQuotes(it->second) + " and " + inQuotes(fileName) + " would both be " + hostName);
        // A matte of one channel and no alpha: that channel is the coverage, kept as stored.
        if (role == Role::Matte && n == 1) hostName = getName(Chan_Alpha);
        h.hostNames.push_back(hostName);
        h.fileNames.push_back(fileName);
        h.channelFormats.push_back(spec.channelformat(static_cast<int>(c)));
    }
    if (in_->seek_subimage(1, 0))
        h.warnings.push_back(inQuotes(h.path) + " holds more than one part; only the first is read");
    if (!in_->seek_subimage(0, 0)) fail(oiioError(*in_, "cannot return to its first part"));
}

namespace {

// Spreads rows [begin, end) of a strip of interleaved samples of `T` into channel c's
// block, rows flipped to the host's bottom-up order, through `convert`.
template <class T, class Convert>
void spread(const T* strip, size_t begin, size_t end, size_t w, size_t n, size_t c, float* block, size_t height,
            size_t firstRow, Convert&& convert)
{
    for (size_t j = begin; j < end; ++j) {
        const T* row = strip + j * w * n + c;
        float* hostRow = block + (height - 1 - (firstRow + j)) * w;
        for (size_t x = 0; x < w; ++x) hostRow[x] = convert(row[x * n]);
    }
}

// The type a file's strips are read in: 8- and 16-bit codes for the tables, halves to be
// converted here, floats for the rest (OpenImageIO converting), mixed types included.
OIIO::TypeDesc stripTypeFor(const ImageHeader& h)
{
    const bool uniform = std::all_of(h.channelFormats.begin(), h.channelFormats.end(),
                                     [&](const OIIO::TypeDesc& t) { return t == h.format; });
    if (uniform && (hasSrgbTables(h.format) || h.format == OIIO::TypeDesc::HALF)) return h.format;
    return OIIO::TypeDesc::FLOAT;
}

}  // namespace

void ImageReader::read(const std::vector<float*>& blocks)
{
    const ImageHeader& h = header_;
    if (blocks.size() != h.channelCount()) fail("internal error: one block per channel is needed");
    guarded([&] {
        const OIIO::ImageSpec& spec = in_->spec();
        const size_t n = h.channelCount();
        const size_t w = static_cast<size_t>(h.data.width), height = static_cast<size_t>(h.data.height);
        const OIIO::TypeDesc stripType = stripTypeFor(h);
        const bool tables = hasSrgbTables(stripType);
        const size_t rows = stripRows(w, n, stripType.size(), static_cast<size_t>(h.tileHeight), height);
        const size_t strips = (height + rows - 1) / rows;
        std::vector<bool> linearise(n);
        std::vector<const float*> table(n, nullptr);
        for (size_t c = 0; c < n; ++c) {
            linearise[c] = isIntegerType(h.channelFormats[c]) && !isAlphaChannel(h.hostNames[c]);
            if (tables) table[c] = decodeTable(h.format, linearise[c]).data();
        }
        // Two strips: OpenImageIO decodes the next while the last is converted and spread,
        // on several threads, so that the first writes into the blocks' fresh pages are too.
        const StripBuffer buffers[2] = {stripBuffer(rows, w, n, stripType), stripBuffer(rows, w, n, stripType)};
        auto readStrip = [&](size_t k) {
            const int ybegin = h.data.y + static_cast<int>(k * rows);
            const int yend = ybegin + static_cast<int>(std::min(rows, height - k * rows));
            float* strip = buffers[k % 2].get();
            const bool ok =
                h.tileHeight > 0
                    ? in_->read_tiles(0, 0, h.data.x, h.data.x + h.data.width, ybegin, yend, spec.z, spec.z + 1, 0,
                                      static_cast<int>(n), stripType, strip)
                    : in_->read_scanlines(0, 0, ybegin, yend, spec.z, 0, static_cast<int>(n), stripType, strip);
            if (!ok) fail(oiioError(*in_, "OpenImageIO gave no reason"));
        };
        auto spreadStrip = [&](size_t k) {
            const size_t j0 = k * rows;
            const float* strip = buffers[k % 2].get();
            zhost::forRows(static_cast<int>(std::min(rows, height - j0)), w * n, [&](int b, int e) {
                const size_t begin = static_cast<size_t>(b), end = static_cast<size_t>(e);
                for (size_t c = 0; c < n; ++c) {
                    if (tables) {
                        const float* codes = table[c];
                        auto lookUp = [codes](unsigned code) { return codes[code]; };
                        if (stripType == OIIO::TypeDesc::UINT8)
                            spread(reinterpret_cast<const std::uint8_t*>(strip), begin, end, w, n, c, blocks[c],
                                   height, j0, lookUp);
                        else
                            spread(reinterpret_cast<const std::uint16_t*>(strip), begin, end, w, n, c, blocks[c],
                                   height, j0, lookUp);
                    } else if (stripType == OIIO::TypeDesc::HALF) {
                        spread(reinterpret_cast<const Imath::half*>(strip), begin, end, w, n, c, blocks[c], height,
                               j0, halfToFloat);
                    } else if (linearise[c]) {
                        spread(strip, begin, end, w, n, c, blocks[c], height, j0,
                               [](float v) { return static_cast<float>(srgbToLinear(v)); });
                    } else {
                        spread(strip, begin, end, w, n, c, blocks[c], height, j0, [](float v) { return v; });
                    }
                }
            });
        };
        readStrip(0);
        for (size_t k = 0; k + 1 < strips; ++k) alongside([&] { spreadStrip(k); }, [&] { readStrip(k + 1); });
        spreadStrip(strips - 1);
        if (!in_->close()) fail(oiioError(*in_, "OpenImageIO gave no reason"));
    });
}

std::uint64_t memoryNeeded(const ImageHeader& image, const ImageHeader* matte)
{
    // In doubles: a hostile header's product of sizes can pass 2^64.
    auto floats = [](const ImageHeader& f, double channels) { return static_cast<double>(f.pixelCount()) * channels * 4.0; };
    auto native = [](const ImageHeader& f) {
        double bytes = 0;
        for (const OIIO::TypeDesc& t : f.channelFormats) bytes += static_cast<double>(t.size());
        return static_cast<double>(f.pixelCount()) * bytes;
    };
    // Some readers (PNG's) decode the whole file before handing out a row: its pixels in
    // their own type, besides the two strips they are converted through (one decoded while
    // the other is spread), neither larger than a strip of floats.
    auto reading = [&](const ImageHeader& f) { return native(f) + 2.0 * stripBytes(f); };
    const double n = static_cast<double>(image.channelCount());
    const double imageSource = floats(image, n);
    const double matteSource = matte ? floats(*matte, static_cast<double>(matte->channelCount())) : 0.0;
    // The output planes: every channel of the image and an output matte in a layer of its own.
    const double planes = floats(image, n + 1);
    // The node's own working set where it repaints: measured at about 60 floats per pixel
    // of the image's box for a matte covering the frame at process scale 1.
    double render = 0;
    if (matte) {
        const double w = std::max(0, std::min(image.box.r, matte->box.r) - std::max(image.box.x, matte->box.x));
        const double hgt = std::max(0, std::min(image.box.t, matte->box.t) - std::max(image.box.y, matte->box.y));
        render = w * hgt * kRenderFloatsPerPixel * 4.0;
    }
    // The writer's strips: two, of floats at the most.
    const double writing = 2.0 * stripBytes(image) * (n + 1) / n;
    double peak = imageSource + reading(image);
    if (matte) peak = std::max(peak, imageSource + matteSource + reading(*matte));
    peak = std::max(peak, imageSource + matteSource + planes + std::max(render, writing));
    return peak >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(peak);
}

void checkMemory(const ImageHeader& file, std::uint64_t need, std::uint64_t limit)
{
    // The estimate counts pixels; the process itself (the tensor library, the plug-in)
    // and the allocator's overhead come on top.
    const double withMargin = static_cast<double>(need) * 1.25 + static_cast<double>(kProcessBytes);
    if (withMargin <= static_cast<double>(limit)) return;
    const size_t n = file.channelCount();
    throw FileError("cannot read " + inQuotes(file.path) + ": its " + std::to_string(file.data.width) + "x" +
                    std::to_string(file.data.height) + " pixels of " + std::to_string(n) +
                    (n == 1 ? " channel" : " channels") + " need about " + memoryText(need) +
                    " of memory to render, more than the limit of " + memoryText(limit));
}

std::uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::string memoryText(std::uint64_t bytes)
{
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(units)) {
        v /= 1024.0;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return text;
}

void checkChannelRoom(const ImageHeader& header)
{
    std::set<std::string> unknown;
    for (const std::string& name : header.hostNames)
        if (findChannel(name.c_str()) == Chan_Black) unknown.insert(name);
    const int room = zhost::channelRoom();
    if (static_cast<int>(unknown.size()) > room)
        throw FileError("cannot read " + inQuotes(header.path) + ": it holds " + std::to_string(unknown.size()) +
                        " channels new to the host, which has room for " + std::to_string(room) + " more");
}

bool HostImage::has(Channel c) const
{
    return std::find(channels.begin(), channels.end(), c) != channels.end();
}

HostImage hostImageOf(const ImageReader& reader, const std::string& sourceName)
{
    HostImage im;
    im.header = reader.header();
    const ImageHeader& h = im.header;
    checkChannelRoom(h);
    im.channels.assign(h.channelCount(), Chan_Black);
    for (size_t c : channelCreationOrder(h.hostNames)) {
        im.channels[c] = getChannel(h.hostNames[c].c_str());
        if (im.channels[c] == Chan_Black)
            throw FileError("cannot read " + inQuotes(h.path) + ": the host has no room for channel " + h.hostNames[c]);
    }
    ChannelSet set;
    for (Channel c : im.channels) set += c;
    try {
        im.source = std::make_unique<zhost::ImageSource>(Box(h.box.x, h.box.y, h.box.r, h.box.t), set, sourceName);
    } catch (const std::bad_alloc&) {
        throw FileError("cannot read " + inQuotes(h.path) + ": out of memory");
    }
    return im;
}

std::vector<float*> blocksOf(HostImage& image)
{
    std::vector<float*> blocks;
    for (Channel c : image.channels) blocks.push_back(image.source->channelData(c));
    return blocks;
}

HostImage loadImage(ImageReader& reader, const std::string& sourceName)
{
    HostImage im = hostImageOf(reader, sourceName);
    reader.read(blocksOf(im));
    return im;
}

ImageWriter::ImageWriter(std::string path) : path_(std::move(path))
{
    std::error_code ec;
    if (path_.empty()) throw FileError("cannot write an empty file name");
    if (fs::is_directory(path_, ec)) throw FileError("cannot write " + inQuotes(path_) + ": it is a folder");
    fs::path folder = fs::path(path_).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec))
        throw FileError("cannot write " + inQuotes(path_) + ": folder " + inQuotes(folder.string()) + " does not exist");
    output_ = OIIO::ImageOutput::create(path_);
    if (!output_)
        throw FileError("cannot write " + inQuotes(path_) + ": " + oiioError("no image format for its extension"));
}

ImageWriter::~ImageWriter() = default;

std::string ImageWriter::formatName() const { return output_->format_name(); }

void ImageWriter::checkChannels(const ChannelSet& channels) const
{
    const std::string where = "cannot write " + inQuotes(path_) + ": ";
    std::map<std::string, std::string> byFileName;
    foreach (z, channels) {
        auto [it, inserted] = byFileName.emplace(fileChannelName(getName(z)), getName(z));
        if (!inserted)
            throw FileError(where + "channels " + it->second + " and " + getName(z) + " would both be named " +
                            inQuotes(it->first));
    }
    // Only EXR keeps channel names; other formats hold colours by position.
    if (formatName() != "openexr") {
        foreach (z, channels) {
            if (std::string(getLayerName(z)) != "rgba")
                throw FileError(where + "the " + formatName() + " format cannot hold channel " + getName(z) +
                                " (write an EXR to keep it)");
        }
        if (!channels.contains(ChannelSet(Mask_RGB)))
            throw FileError(where + "the " + formatName() + " format holds rgb or rgba, not " +
                            [&] { std::ostringstream o; o << channels; return o.str(); }());
    }
    if (channels.contains(Chan_Alpha) && !output_->supports("alpha"))
        throw FileError(where + "the " + formatName() + " format cannot hold channel " + getName(Chan_Alpha));
}

void ImageWriter::write(const std::vector<ImagePlane>& planes, const Box& box, const HostImage& like)
{
    // A name of our own in the target folder, so the rename is atomic and nothing else
    // is overwritten while writing.
    fs::path target(path_);
    fs::path folder = target.parent_path();
    std::string pattern = (folder.empty() ? fs::path(".") : folder) / ("." + target.filename().string() + ".XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw FileError("cannot write " + inQuotes(path_) + ": " + std::strerror(errno));
    // mkstemp makes the file private; the output gets the mode a new file (or the file it
    // replaces) would have.
    struct stat existing;
    mode_t mode;
    if (stat(path_.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
    const std::string temporary(name.data());
    rememberTemporary(temporary);
    std::string why;
    try {
        writeTemporary(planes, box, like, temporary);
        if (std::rename(temporary.c_str(), path_.c_str()) == 0) {
            forgetTemporary();
            return;
        }
        why = std::strerror(errno);
    } catch (const FileError& e) {
        why = e.what();
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const std::exception& e) {
        why = e.what();
    }
    output_->close();
    unlink(temporary.c_str());
    forgetTemporary();
    throw FileError("cannot write " + inQuotes(path_) + ": " + why);
}

void ImageWriter::writeTemporary(const std::vector<ImagePlane>& planes, const Box& box, const HostImage& like,
                                 const std::string& temporary)
{
    struct Source {
        const ImagePlane* plane;
        int slot;
        Channel channel;
    };
    std::vector<Source> sources;
    for (const ImagePlane& p : planes)
        foreach (z, p.channels()) {
            int slot = p.chanNo(z);
            if (slot >= 0 && slot < p.nComps()) sources.push_back({&p, slot, z});
        }
    if (sources.empty()) throw FileError("the node gave no channels");
    const ImageHeader& in = like.header;

    // Formats without a data window of their own get the display window, as the host's
    // writers give them.
    const HostBox hostBox{box.x(), box.y(), box.r(), box.t()};
    const Window window = output_->supports("displaywindow") ? windowFromBox(hostBox, in.display) : in.display;
    const HostBox written = boxFromWindow(window, in.display);

    // The image file's header, every attribute with it (timecode, frame rate, studio
    // attributes, compression, tiles, line order); then what the render changes: the
    // windows, the channels and their types. Attributes the format cannot hold, its
    // writer leaves out.
    OIIO::ImageSpec spec = in.spec;
    spec.x = window.x;
    spec.y = window.y;
    spec.z = 0;
    spec.width = window.width;
    spec.height = window.height;
    spec.depth = 1;
    spec.full_x = in.display.x;
    spec.full_y = in.display.y;
    spec.full_z = 0;
    spec.full_width = in.display.width;
    spec.full_height = in.display.height;
    spec.full_depth = 1;
    spec.deep = false;
    if (!output_->supports("tiles")) spec.tile_width = spec.tile_height = spec.tile_depth = 0;
    spec.nchannels = static_cast<int>(sources.size());
    spec.format = in.format;
    spec.channelformats.clear();
    spec.channelnames.clear();
    spec.alpha_channel = -1;
    spec.z_channel = -1;
    std::vector<OIIO::TypeDesc> formats;
    bool mixed = false;
    for (size_t i = 0; i < sources.size(); ++i) {
        Channel c = sources[i].channel;
        spec.channelnames.push_back(fileChannelName(getName(c)));
        if (c == Chan_Alpha) spec.alpha_channel = static_cast<int>(i);
        if (c == Chan_Z) spec.z_channel = static_cast<int>(i);
        OIIO::TypeDesc t = in.format;
        for (size_t k = 0; k < like.channels.size(); ++k)
            if (like.channels[k] == c) t = in.channelFormats[k];
        formats.push_back(t);
        mixed = mixed || t != in.format;
    }
    if (mixed) spec.channelformats = formats;
    // Pixels are written as they are. TIFF says whether its colours are premultiplied,
    // and keeps what the input said; other formats are told the pixels are unassociated,
    // which keeps their writers from dividing by alpha.
    spec.attribute("oiio:UnassociatedAlpha", in.unassociatedAlpha || formatName() != "tiff" ? 1 : 0);
    // Colour-space attributes describe the encoding: they stay where it does, integer to
    // integer or float to float, and otherwise say what the output holds.
    const bool integerIn = isIntegerType(in.format);
    const bool integerOut = holdsIntegers(formatName(), in.format);
    if (integerIn != integerOut) {
        spec.erase_attribute("oiio:Gamma");
        spec.erase_attribute("ICCProfile");
        spec.erase_attribute("oiio:BitsPerSample");
        spec.attribute("oiio:ColorSpace", integerOut ? "sRGB" : "Linear");
    }

    if (!output_->open(temporary, spec)) throw FileError(oiioError(*output_, "OpenImageIO gave no reason"));
    const OIIO::ImageSpec& actual = output_->spec();
    const size_t n = sources.size();
    const size_t w = static_cast<size_t>(window.width), h = static_cast<size_t>(window.height);
    StripSource from;
    from.width = w;
    from.top = written.t;
    from.left = written.x;
    // The columns of the box within the written window and the planes.
    from.x0 = std::max(box.x(), written.x), from.x1 = std::min(box.r(), written.r);
    from.y0 = box.y(), from.y1 = box.t();
    for (const Source& src : sources) {
        const Box& b = src.plane->bounds();
        from.x0 = std::max(from.x0, b.x());
        from.x1 = std::min(from.x1, b.r());
        from.y0 = std::max(from.y0, b.y());
        from.y1 = std::min(from.y1, b.t());
    }
    from.columns.resize(n);
    bool allHalf = true;
    for (size_t i = 0; i < n; ++i) {
        const Source& src = sources[i];
        const ImagePlane& p = *src.plane;
        StripSource::Column& col = from.columns[i];
        if (p.readable() && from.x0 < from.x1 && from.y0 < from.y1)
            col.base = p.readable() + (from.x0 - p.bounds().x()) * p.colStride() + src.slot * p.chanStride();
        col.bottom = p.bounds().y();
        col.col = p.colStride();
        col.row = p.rowStride();
        const OIIO::TypeDesc t = actual.channelformat(static_cast<int>(i));
        if (isIntegerType(t) && !isAlphaChannel(getName(src.channel))) {
            if (hasSrgbTables(t)) col.table = &srgbEncoder(t);
            else col.curve = true;
        }
        allHalf = allHalf && t == OIIO::TypeDesc::HALF;
    }
    // Half files get their strips in halves, converted here; the rest as floats, which
    // OpenImageIO converts to the file's types.
    const OIIO::TypeDesc stripType = allHalf ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT;
    // A tiled file is written in whole rows of tiles.
    const bool tiled = actual.tile_width > 0;
    const size_t rows = stripRows(w, n, stripType.size(), tiled ? static_cast<size_t>(std::max(1, actual.tile_height)) : 0, h);
    const size_t strips = (h + rows - 1) / rows;
    // Two strips: the next is gathered on several threads while OpenImageIO compresses
    // and writes the last.
    const StripBuffer buffers[2] = {stripBuffer(rows, w, n, stripType), stripBuffer(rows, w, n, stripType)};
    auto gatherStrip = [&](size_t k) {
        float* strip = buffers[k % 2].get();
        zhost::forRows(static_cast<int>(std::min(rows, h - k * rows)), w * n, [&](int begin, int end) {
            if (allHalf) gatherRows(from, k * rows, begin, end, reinterpret_cast<Imath::half*>(strip), floatToHalf);
            else gatherRows(from, k * rows, begin, end, strip, [](float v) { return v; });
        });
    };
    auto writeStrip = [&](size_t k) {
        const int ybegin = window.y + static_cast<int>(k * rows);
        const int yend = ybegin + static_cast<int>(std::min(rows, h - k * rows));
        const float* strip = buffers[k % 2].get();
        const bool ok = tiled ? output_->write_tiles(window.x, window.x + window.width, ybegin, yend, 0, 1, stripType,
                                                     strip)
                              : output_->write_scanlines(ybegin, yend, 0, stripType, strip);
        if (!ok) throw FileError(oiioError(*output_, "OpenImageIO gave no reason"));
    };
    gatherStrip(0);
    for (size_t k = 0; k + 1 < strips; ++k) alongside([&] { gatherStrip(k + 1); }, [&] { writeStrip(k); });
    writeStrip(strips - 1);
    if (!output_->close()) throw FileError(oiioError(*output_, "OpenImageIO gave no reason"));
}

}  // namespace zcli
