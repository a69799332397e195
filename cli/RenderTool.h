#pragma once

// One command-line render: read the inputs, drive one Zembrix node through the host and
// write its output.

#include <string>

#include "cli/CommandLine.h"

namespace zcli {

enum ExitStatus { kExitOk = 0, kExitNodeError = 1, kExitUsage = 2 };

// The plug-in file to load when none is named: the one beside this executable's
// build layout, else the one it was built with. Empty when neither exists.
std::string defaultPluginPath();

// Runs the render; messages go to standard error, the node's own lines to standard output.
int runRender(const Options& options);

}  // namespace zcli
