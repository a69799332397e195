// libFuzzer target over the tool's file reading: each input is an image file's bytes,
// read from memory through OpenImageIO's reader of the format its first bytes name, by
// the tool's own code: the header's checks, the memory estimate against a small limit,
// the channel mapping, the host's room for new channels, and the pixels into blocks of
// one channel each. Whatever the bytes, the read must end in a FileError naming the file
// or in pixels that fit the header; anything else aborts, which libFuzzer reports as a
// crash with the input that caused it.
//
// Channels are mapped and their room checked, but never created: the host's table of
// channels is process-wide and never shrinks, and what one input brings must not change
// the outcome of the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "cli/ImageFiles.h"

// Under AddressSanitizer: whole stacks, which the leak suppression of OpenImageIO's PNG
// reader needs (tests/fuzz/lsan.supp), and a small quarantine, which keeps the freed
// strips and pixel blocks of earlier inputs from piling up past libFuzzer's memory limit.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:quarantine_size_mb=16"; }

namespace {

const char* const kName = "input";
// Far below libFuzzer's and the sanitizer's 2 GiB caps: the estimate leaves about 6 MiB
// for pixels once the process's own share is taken, which keeps each run quick.
constexpr std::uint64_t kLimit = std::uint64_t{264} << 20;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "fuzz_read: %s\n", why.c_str());
    std::abort();
}

// The reader the file's first bytes call for; the EXR reader for anything else.
const char* formatOf(const std::uint8_t* data, std::size_t size)
{
    auto starts = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(data, magic, n) == 0; };
    if (starts("\x89PNG", 4)) return "png";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tiff";
    return "openexr";
}

void checkHeader(const zcli::ImageHeader& h)
{
    if (h.box.r - h.box.x != h.data.width || h.box.t - h.box.y != h.data.height)
        fail("the box does not have the data window's size");
    if (h.hostNames.size() != h.fileNames.size() || h.channelFormats.size() != h.fileNames.size())
        fail("the channel lists differ in length");
    if (std::set<std::string>(h.hostNames.begin(), h.hostNames.end()).size() != h.hostNames.size())
        fail("two channels map to one host channel");
    for (const std::string& n : h.hostNames)
        if (n.find('.') == std::string::npos || n.find('.') != n.rfind('.') || n.find(' ') != std::string::npos)
            fail("host channel name '" + n + "' is not layer.channel");
    std::vector<std::size_t> order = zcli::channelCreationOrder(h.hostNames);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] != i) fail("the creation order is not a permutation of the channels");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // One thread: the same course on every run.
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", 1);
    for (const char* format : {"openexr", "png", "tiff"}) {
        auto in = OIIO::ImageInput::create(format);
        if (!in || !in->supports("ioproxy")) {
            std::fprintf(stderr, "fuzz_read: OpenImageIO's %s reader cannot read from memory\n", format);
            std::exit(1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OIIO::Filesystem::IOMemReader bytes(data, size);
    const zcli::Role role = size % 2 ? zcli::Role::Matte : zcli::Role::Image;
    try {
        zcli::ImageReader reader(kName, role, formatOf(data, size), bytes);
        const zcli::ImageHeader& h = reader.header();
        checkHeader(h);
        zcli::checkMemory(h, zcli::memoryNeeded(h, nullptr), kLimit);
        zcli::checkChannelRoom(h);
        std::vector<std::vector<float>> pixels(h.channelCount(), std::vector<float>(h.pixelCount()));
        std::vector<float*> blocks;
        for (std::vector<float>& p : pixels) blocks.push_back(p.data());
        reader.read(blocks);
    } catch (const zcli::FileError& e) {
        const std::string head = std::string("cannot read '") + kName + "': ";
        if (std::strncmp(e.what(), head.c_str(), head.size()) != 0 || std::strlen(e.what()) == head.size())
            fail(std::string("a message that does not name the file with a reason: ") + e.what());
    }
    return 0;
}
