#include "cli/RenderTool.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include "DD/Image/Iop.h"
#include "cli/ImageFiles.h"
#include "zhost/Host.h"
#include "zhost/Node.h"

namespace zcli {

using namespace DD::Image;
namespace fs = std::filesystem;

namespace {

const char* const kTool = "zembrix-render: ";
const char* const kNodeName = "Zembrix1";

// A failure the node reported; its lines are already on standard error.
struct NodeFailed {};

std::string text(const ChannelSet& s)
{
    std::ostringstream o;
    o << s;
    return o.str();
}

// Prints what the node raised since the last check, naming the node.
void throwIfNodeFailed(zhost::HostNode& node, size_t& reported)
{
    const std::vector<std::string>& errors = node.node().errors;
    if (errors.size() == reported) return;
    for (size_t i = reported; i < errors.size(); ++i) std::cerr << kTool << kNodeName << ": " << errors[i] << "\n";
    reported = errors.size();
    throw NodeFailed{};
}

// An explicit path for the loader: a bare name would otherwise be looked up on the
// library search path instead of being the named file.
std::string explicitPath(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::unique_ptr<zhost::Plugin> loadPlugin(const Options& o)
{
    std::string path = o.plugin ? *o.plugin : defaultPluginPath();
    if (path.empty()) throw FileError("cannot find the Zembrix plug-in; name it with --plugin FILE");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FileError("cannot read plug-in '" + path + "': no such file");
    try {
        auto plugin = std::make_unique<zhost::Plugin>(explicitPath(path));
        plugin->find("Zembrix");
        return plugin;
    } catch (const zhost::HostError& e) {
        throw FileError(e.what());
    }
}

}  // namespace

std::string defaultPluginPath()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = (self.parent_path() / ZEMBRIX_PLUGIN_FROM_TOOL).lexically_normal();
        if (fs::is_regular_file(beside, ec)) return beside.string();
    }
    if (fs::is_regular_file(ZEMBRIX_BUILT_PLUGIN, ec)) return ZEMBRIX_BUILT_PLUGIN;
    return {};
}

int runRender(const Options& o)
{
    const bool showProgress = isatty(STDERR_FILENO) == 1;
    try {
        ImageWriter writer(o.output);
        // Both headers first: a file whose render could not fit in memory is refused
        // before any of its pixels are allocated.
        ImageReader imageFile(o.image, Role::Image);
        std::unique_ptr<ImageReader> matteFile;
        if (o.matte) matteFile = std::make_unique<ImageReader>(*o.matte, Role::Matte);
        const std::uint64_t limit = o.memoryLimit ? *o.memoryLimit : physicalMemory();
        checkMemory(imageFile.header(), memoryNeeded(imageFile.header(), nullptr), limit);
        if (matteFile)
            checkMemory(matteFile->header(), memoryNeeded(imageFile.header(), &matteFile->header()), limit);

        if (matteFile) {
            const ImageHeader& m = matteFile->header();
            if (std::find(m.hostNames.begin(), m.hostNames.end(), getName(Chan_Alpha)) == m.hostNames.end())
                std::cerr << kTool << "warning: matte '" << *o.matte
                          << "' has no alpha channel; its alpha reads as 0 and nothing is repainted\n";
            if (!(m.display == imageFile.header().display))
                std::cerr << kTool << "warning: the display windows of '" << o.image << "' and '" << *o.matte
                          << "' differ; each file's box is placed within its own display window\n";
        }
        for (const ImageReader* f : {&imageFile, matteFile.get()})
            if (f)
                for (const std::string& w : f->header().warnings) std::cerr << kTool << "warning: " << w << "\n";

        // Inputs outlive the node.
        HostImage image = hostImageOf(imageFile, "Read1");
        // The image's pixels are read while the plug-in and its libraries load, which is most
        // of a small render's time. The load shows nothing; its failure waits for the read
        // and the matte, whose failures come first, as when the load followed them.
        const std::vector<float*> imageBlocks = blocksOf(image);
        std::future<void> imagePixels;
        try {
            imagePixels = std::async(std::launch::async, [&] { imageFile.read(imageBlocks); });
        } catch (const std::system_error&) {
            imageFile.read(imageBlocks);
        }
        std::unique_ptr<zhost::Plugin> plugin;
        std::exception_ptr pluginFailed;
        try {
            plugin = loadPlugin(o);
        } catch (...) {
            pluginFailed = std::current_exception();
        }
        if (imagePixels.valid()) imagePixels.get();
        HostImage matte;
        if (matteFile) matte = loadImage(*matteFile, "Read2");
        std::unique_ptr<zhost::ImageSource> placeholder = zhost::ImageSource::placeholder();
        matteFile.reset();
        if (pluginFailed) std::rethrow_exception(pluginFailed);
        zhost::ImageSource* matteSource = o.matte ? matte.source.get() : placeholder.get();

        zhost::setGUIActive(false);
        zhost::HostNode node(plugin->find("Zembrix"), kNodeName);
        node.buildPanel();
        node.setInput(0, image.source.get());
        node.setInput(1, matteSource);

        // After the files are read, so that their layers are known to channel knobs.
        for (const auto& [name, value] : o.knobs) {
            try {
                node.setKnob(name, value);
            } catch (const zhost::KnobError& e) {
                throw UsageError("--set " + name + "=" + value + ": " + e.what());
            }
        }
        if (o.frame) node.setFrame(*o.frame);

        size_t reported = 0;
        try {
            node.validate();
            throwIfNodeFailed(node, reported);
            writer.checkChannels(node.iop().info().channels());
            node.requests();
            node.open();
            throwIfNodeFailed(node, reported);
            std::vector<ImagePlane> planes = node.outputPlanes();
            for (size_t i = 0; i < planes.size(); ++i) {
                if (showProgress)
                    std::cerr << kTool << "rendering layer '" << text(planes[i].channels()) << "' (" << i + 1 << " of "
                              << planes.size() << ")\n";
                node.render(planes[i]);
                throwIfNodeFailed(node, reported);
            }
            if (showProgress) std::cerr << kTool << "writing " << o.output << "\n";
            writer.write(planes, node.iop().info().box(), image);
        } catch (const NodeFailed&) {
            return kExitNodeError;
        } catch (const FileError&) {
            throw;
        } catch (const std::exception& e) {
            // Raised by the node past its own stages: the host reports it as the node's error.
            std::cerr << kTool << kNodeName << ": " << e.what() << "\n";
            return kExitNodeError;
        }
        if (showProgress) std::cerr << kTool << "done\n";
        return kExitOk;
    } catch (const UsageError& e) {
        std::cerr << kTool << e.what() << "\n";
        return kExitUsage;
    } catch (const FileError& e) {
        std::cerr << kTool << e.what() << "\n";
        return kExitUsage;
    } catch (const std::bad_alloc&) {
        std::cerr << kTool << "out of memory\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << kTool << e.what() << "\n";
        return kExitUsage;
    }
}

}  // namespace zcli
