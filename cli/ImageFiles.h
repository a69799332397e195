#pragma once

// Reading image files into the host's form and writing the node's planes back, with
// OpenImageIO.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "DD/Image/Channel.h"
#include "DD/Image/ChannelSet.h"
#include "DD/Image/ImagePlane.h"
#include "cli/PixelConventions.h"
#include "zhost/Host.h"

namespace zcli {

// A file that cannot be read or written, or cannot hold what is asked of it; the text
// names the file.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Role { Image, Matte };

// What a file's header says, mapped to the host's terms; no pixel is read yet.
struct ImageHeader {
    std::string path;
    Window display;
    Window data;
    HostBox box;
    OIIO::TypeDesc format;                        // the file's pixel type
    bool unassociatedAlpha = false;               // colours not premultiplied by alpha (as in PNG)
    std::vector<std::string> fileNames;           // per channel, as the file names it
    std::vector<std::string> hostNames;           // per channel, the host's channel name
    std::vector<OIIO::TypeDesc> channelFormats;   // per channel
    std::vector<std::string> warnings;            // what the reader leaves out
    int tileHeight = 0;                           // 0 for a file of scanlines
    OIIO::ImageSpec spec;                         // the header as the file holds it

    std::uint64_t pixelCount() const;             // width x height of the data window
    std::size_t channelCount() const { return hostNames.size(); }
};

// An image file, open, with its header read. Integer channels other than alpha are
// linearised from sRGB. A matte file of a single channel gives that channel as its
// alpha; one of several channels without alpha is read as it is (the node then sees
// alpha 0). Only the first subimage is read. Every failure, allocation failures
// included, is a FileError naming the file.
class ImageReader {
public:
    ImageReader(const std::string& path, Role role);
    // A file held in memory, read by OpenImageIO's reader of `format` ("openexr",
    // "png", "tiff", ...) through `bytes`, which must outlive the reader; `name` stands
    // for the file in messages.
    ImageReader(const std::string& name, Role role, const std::string& format, OIIO::Filesystem::IOProxy& bytes);
    ~ImageReader();
    ImageReader(const ImageReader&) = delete;
    ImageReader& operator=(const ImageReader&) = delete;

    const ImageHeader& header() const { return header_; }

    // Reads every channel into its block: blocks[c] holds width x height floats of
    // channel c, rows bottom-up as the host keeps them.
    void read(const std::vector<float*>& blocks);

private:
    void readHeader(Role role);
    // Runs a step of reading, turning every exception into a FileError.
    template <class F>
    void guarded(F&& step);
    [[noreturn]] void fail(const std::string& why) const;

    ImageHeader header_;
    std::unique_ptr<OIIO::ImageInput> in_;
};

// The memory a render holds at its peak for `image` (and `matte`, when given): the full
// copies of pixels alive at once while files are read, the node renders and the output
// is written, in bytes. From the headers alone.
std::uint64_t memoryNeeded(const ImageHeader& image, const ImageHeader* matte);
// Throws FileError naming `file` when `need`, with a margin for what the estimate leaves
// out, is more than `limit` bytes.
void checkMemory(const ImageHeader& file, std::uint64_t need, std::uint64_t limit);
// The default limit: the machine's physical memory.
std::uint64_t physicalMemory();
// "1.5 GiB", "320 MiB": a size for messages.
std::string memoryText(std::uint64_t bytes);

// Throws FileError when the host has no room for the channels of `header` that it does
// not know yet. Creates nothing, so a refused file leaves the host's channels as they were.
void checkChannelRoom(const ImageHeader& header);

// A file read into the host's form: its header, the host's channel for each of its
// channels, and an in-memory input holding its pixels.
struct HostImage {
    ImageHeader header;
    std::vector<DD::Image::Channel> channels;     // per channel of the file
    std::unique_ptr<zhost::ImageSource> source;

    bool has(DD::Image::Channel c) const;
};

// Creates the host channels of an open file and an input named `sourceName` for its
// pixels, all 0 until read. Throws FileError.
HostImage hostImageOf(const ImageReader& reader, const std::string& sourceName);
// The input's block of each channel of the file, in the file's order: what
// ImageReader::read fills.
std::vector<float*> blocksOf(HostImage& image);
// Both, and the pixels read into the input. Throws FileError.
HostImage loadImage(ImageReader& reader, const std::string& sourceName);

// Writes planes to a file: chosen by the final name's extension, written under a
// temporary name in the same folder and renamed into place once complete.
class ImageWriter {
public:
    // Checks that a format exists for the name. Throws FileError.
    explicit ImageWriter(std::string path);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    const std::string& path() const { return path_; }
    std::string formatName() const;

    // Throws FileError naming the first channel the format cannot hold.
    void checkChannels(const DD::Image::ChannelSet& channels) const;

    // Writes every channel of the planes over `box` with the windows of `like` and its
    // pixel type (channels it has keep their own type). Every failure, allocation
    // failures included, is a FileError, and leaves no file behind.
    void write(const std::vector<DD::Image::ImagePlane>& planes, const DD::Image::Box& box, const HostImage& like);

private:
    void writeTemporary(const std::vector<DD::Image::ImagePlane>& planes, const DD::Image::Box& box,
                        const HostImage& like, const std::string& temporary);

    std::string path_;
    std::unique_ptr<OIIO::ImageOutput> output_;
};

// Removes a half-written temporary file when the process is interrupted or terminated.
void installTemporaryFileCleanup();

}  // namespace zcli
