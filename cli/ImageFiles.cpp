#include "cli/ImageFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

namespace zcli {

using namespace DD::Image;
namespace fs = std::filesystem;

namespace {

bool isIntegerType(const OIIO::TypeDesc& t)
{
    return t.basetype != OIIO::TypeDesc::FLOAT && t.basetype != OIIO::TypeDesc::HALF &&
           t.basetype != OIIO::TypeDesc::DOUBLE;
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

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

}  // namespace

void installTemporaryFileCleanup()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, removeTemporaryAndRaise);
}

ChannelSet HostImage::channelSet() const
{
    ChannelSet s;
    for (Channel c : channels) s += c;
    return s;
}

bool HostImage::has(Channel c) const
{
    for (Channel z : channels)
        if (z == c) return true;
    return false;
}

std::unique_ptr<zhost::ImageSource> HostImage::source(const std::string& name) const
{
    auto src = std::make_unique<zhost::ImageSource>(Box(box.x, box.y, box.r, box.t), channelSet(), name);
    const int w = box.r - box.x;
    for (size_t c = 0; c < channels.size(); ++c) {
        const std::vector<float>& p = pixels[c];
        for (int y = box.y; y < box.t; ++y)
            for (int x = box.x; x < box.r; ++x)
                src->set(channels[c], x, y, p[static_cast<size_t>(y - box.y) * static_cast<size_t>(w) + static_cast<size_t>(x - box.x)]);
    }
    return src;
}

HostImage readImage(const std::string& path, Role role)
{
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileError("cannot read " + inQuotes(path) + ": no such file");
    if (fs::is_directory(path, ec)) throw FileError("cannot read " + inQuotes(path) + ": it is a folder");

    // Files with alpha keep their colours as stored (a PNG's are not premultiplied).
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) throw FileError("cannot read " + inQuotes(path) + ": " + oiioError("not an image file OpenImageIO reads"));
    const OIIO::ImageSpec spec = in->spec();
    if (spec.deep) throw FileError("cannot read " + inQuotes(path) + ": deep images are not supported");
    if (spec.depth > 1) throw FileError("cannot read " + inQuotes(path) + ": volume images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0)
        throw FileError("cannot read " + inQuotes(path) + ": the image holds no pixels");

    HostImage im;
    im.path = path;
    im.display = {spec.full_x, spec.full_y, spec.full_width, spec.full_height};
    im.data = {spec.x, spec.y, spec.width, spec.height};
    im.box = boxFromWindow(im.data, im.display);
    im.format = spec.format;
    im.unassociatedAlpha = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;

    const size_t n = static_cast<size_t>(spec.nchannels);
    const size_t w = static_cast<size_t>(spec.width), h = static_cast<size_t>(spec.height);
    std::vector<float> buf(w * h * n);
    if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, buf.data()))
        throw FileError("cannot read " + inQuotes(path) + ": " + in->geterror());
    if (in->seek_subimage(1, 0))
        im.warnings.push_back(inQuotes(path) + " holds more than one part; only the first is read");
    in->close();

    std::vector<std::string> hostNames;
    std::map<std::string, std::string> firstFileName;
    for (size_t c = 0; c < n; ++c) {
        const std::string fileName = spec.channel_name(static_cast<int>(c));
        std::string hostName = hostChannelName(fileName.empty() ? "channel" + std::to_string(c) : fileName);
        auto [it, inserted] = firstFileName.emplace(hostName, fileName);
        if (!inserted)
            throw FileError("cannot read " + inQuotes(path) + ": its channels " + inQuotes(it->second) + " and " +
                            inQuotes(fileName) + " would both be " + hostName);
        // A matte of one channel and no alpha: that channel is the coverage, kept as stored.
        if (role == Role::Matte && n == 1) hostName = getName(Chan_Alpha);
        hostNames.push_back(hostName);
        im.fileNames.push_back(fileName);
        im.channelFormats.push_back(spec.channelformat(static_cast<int>(c)));
    }
    im.channels.assign(n, Chan_Black);
    for (size_t c : channelCreationOrder(hostNames)) {
        im.channels[c] = getChannel(hostNames[c].c_str());
        if (im.channels[c] == Chan_Black)
            throw FileError("cannot read " + inQuotes(path) + ": the host has no room for channel " + hostNames[c]);
    }

    // Rows come top-down from the file and go bottom-up to the host.
    im.pixels.assign(n, std::vector<float>(w * h));
    for (size_t c = 0; c < n; ++c) {
        const bool linearise = isIntegerType(im.channelFormats[c]) && !isAlphaChannel(hostNames[c]);
        std::vector<float>& out = im.pixels[c];
        for (size_t j = 0; j < h; ++j) {
            const float* row = buf.data() + j * w * n;
            float* hostRow = out.data() + (h - 1 - j) * w;
            for (size_t x = 0; x < w; ++x) {
                float v = row[x * n + c];
                hostRow[x] = linearise ? static_cast<float>(srgbToLinear(v)) : v;
            }
        }
    }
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
    if (sources.empty()) throw FileError("cannot write " + inQuotes(path_) + ": the node gave no channels");

    // Formats without a data window of their own get the display window, as the host's
    // writers give them.
    const HostBox hostBox{box.x(), box.y(), box.r(), box.t()};
    const Window window =
        output_->supports("displaywindow") ? windowFromBox(hostBox, like.display) : like.display;
    const HostBox written = boxFromWindow(window, like.display);

    OIIO::ImageSpec spec(window.width, window.height, static_cast<int>(sources.size()), like.format);
    spec.x = window.x;
    spec.y = window.y;
    spec.full_x = like.display.x;
    spec.full_y = like.display.y;
    spec.full_width = like.display.width;
    spec.full_height = like.display.height;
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
        OIIO::TypeDesc t = like.format;
        for (size_t k = 0; k < like.channels.size(); ++k)
            if (like.channels[k] == c) t = like.channelFormats[k];
        formats.push_back(t);
        mixed = mixed || t != like.format;
    }
    if (mixed) spec.channelformats = formats;
    // Pixels are written as they are. TIFF says whether its colours are premultiplied,
    // and keeps what the input said; other formats are told the pixels are unassociated,
    // which keeps their writers from dividing by alpha.
    spec.attribute("oiio:UnassociatedAlpha", like.unassociatedAlpha || formatName() != "tiff" ? 1 : 0);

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
    auto fail = [&](const std::string& why) {
        unlink(temporary.c_str());
        forgetTemporary();
        throw FileError("cannot write " + inQuotes(path_) + ": " + why);
    };

    if (!output_->open(temporary, spec)) fail(output_->geterror());
    const OIIO::ImageSpec& actual = output_->spec();
    const size_t n = sources.size();
    const size_t w = static_cast<size_t>(window.width), h = static_cast<size_t>(window.height);
    std::vector<float> buf(w * h * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const Source& s = sources[i];
        const bool encode = isIntegerType(actual.channelformat(static_cast<int>(i))) && !isAlphaChannel(getName(s.channel));
        for (size_t j = 0; j < h; ++j) {
            const int y = written.t - 1 - static_cast<int>(j);
            if (y < box.y() || y >= box.t()) continue;
            float* row = buf.data() + j * w * n;
            for (size_t k = 0; k < w; ++k) {
                const int x = written.x + static_cast<int>(k);
                if (x < box.x() || x >= box.r()) continue;
                float v = s.plane->at(x, y, s.slot);
                row[k * n + i] = encode ? static_cast<float>(linearToSrgb(v)) : v;
            }
        }
    }
    if (!output_->write_image(OIIO::TypeDesc::FLOAT, buf.data())) fail(output_->geterror());
    if (!output_->close()) fail(output_->geterror());
    if (std::rename(temporary.c_str(), path_.c_str()) != 0) fail(std::strerror(errno));
    forgetTemporary();
}

}  // namespace zcli
