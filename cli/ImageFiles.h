#pragma once

// Reading image files into the host's form and writing the node's planes back, with
// OpenImageIO.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

// A file's pixels as the host holds them: one block of floats per channel over the box,
// rows bottom-up, scene-linear.
struct HostImage {
    std::string path;
    Window display;
    Window data;
    HostBox box;
    OIIO::TypeDesc format;                        // the file's pixel type
    bool unassociatedAlpha = false;               // colours not premultiplied by alpha (as in PNG)
    std::vector<std::string> fileNames;           // per channel, as the file names it
    std::vector<DD::Image::Channel> channels;     // per channel, the host's channel
    std::vector<OIIO::TypeDesc> channelFormats;   // per channel
    std::vector<std::vector<float>> pixels;       // per channel, width x height
    std::vector<std::string> warnings;            // what the reader left out

    DD::Image::ChannelSet channelSet() const;
    bool has(DD::Image::Channel c) const;
    // An in-memory input holding these pixels.
    std::unique_ptr<zhost::ImageSource> source(const std::string& name) const;
};

enum class Role { Image, Matte };

// Reads the first subimage of a file. Integer channels other than alpha are linearised
// from sRGB. A matte file of a single channel gives that channel as its alpha; one of
// several channels without alpha is read as it is (the node then sees alpha 0).
// Throws FileError.
HostImage readImage(const std::string& path, Role role);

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
    // pixel type (channels it has keep their own type). Throws FileError.
    void write(const std::vector<DD::Image::ImagePlane>& planes, const DD::Image::Box& box, const HostImage& like);

private:
    std::string path_;
    std::unique_ptr<OIIO::ImageOutput> output_;
};

// Removes a half-written temporary file when the process is interrupted or terminated.
void installTemporaryFileCleanup();

}  // namespace zcli
