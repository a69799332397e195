#pragma once

// The command line of zembrix-render.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zcli {

// A command line the tool cannot run; the text names the flag at fault.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string image;
    std::string output;
    std::optional<std::string> matte;
    std::vector<std::pair<std::string, std::string>> knobs;  // name, script text; in the order given
    std::optional<double> frame;
    std::optional<std::string> plugin;
    std::optional<std::uint64_t> memoryLimit;  // bytes
    bool help = false;
};

// Parses the arguments after the program name. Throws UsageError.
Options parseCommandLine(const std::vector<std::string>& args);

// The synopsis line, and the whole help text that starts with it.
std::string usageLine();
std::string usageText();

}  // namespace zcli
