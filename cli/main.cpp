// zembrix-render: renders one Zembrix node from image files, as the host's command-line
// render does for a script.

#include <iostream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/ImageFiles.h"
#include "cli/RenderTool.h"
#include "cli/SanitizerDefaults.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    zcli::Options options;
    try {
        options = zcli::parseCommandLine(args);
    } catch (const zcli::UsageError& e) {
        std::cerr << "zembrix-render: " << e.what() << "\n"
                  << zcli::usageLine() << "(zembrix-render --help describes the flags)\n";
        return zcli::kExitUsage;
    }
    if (options.help) {
        std::cout << zcli::usageText();
        return zcli::kExitOk;
    }
    zcli::installTemporaryFileCleanup();
    return zcli::runRender(options);
}
