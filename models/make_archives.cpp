// Writes the ten TorchScript archives of the stand-in model library into the
// directory given as the only argument: AAA.pt ... DD.pt, 2x.pt and 4x.pt.
// Runs at build time; the library embeds the files it writes.

#include "archive_builder.h"

#include <torch/script.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Reads the bytes back as the node will, so that an archive the loader
// refuses fails the build rather than a render.
void checkLoads(const std::string& name, const std::string& bytes, std::size_t parameterCount) {
    std::istringstream in(bytes);
    const torch::jit::Module loaded = torch::jit::load(in);
    const std::size_t found = loaded.named_parameters(/*recurse=*/true).size();
    if (found != parameterCount)
        throw std::runtime_error(name + ": reloaded with " + std::to_string(found) + " parameters, built with " +
                                 std::to_string(parameterCount));
}

void write(const std::string& directory, const std::string& name, const std::string& bytes) {
    const std::string path = directory + "/" + name + ".pt";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_DIRECTORY\n";
        return 2;
    }
    const std::string directory = argv[1];
    try {
        for (const auto& variant : zembrix::models::inpaintVariants()) {
            const torch::jit::Module network = zembrix::models::makeInpaintNetwork(variant);
            const std::string bytes = zembrix::models::saveToBytes(network);
            checkLoads(variant.name, bytes, zembrix::models::inpaintParameterNames(variant.family).size());
            write(directory, variant.name, bytes);
        }
        for (const std::int64_t factor : {2, 4}) {
            const std::string name = std::to_string(factor) + "x";
            const std::string bytes = zembrix::models::saveToBytes(zembrix::models::makeUpscaleNetwork(factor));
            checkLoads(name, bytes, 0);
            write(directory, name, bytes);
        }
    } catch (const std::exception& e) {
        std::cerr << "zembrix-make-archives: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
