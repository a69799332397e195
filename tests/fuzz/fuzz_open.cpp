// libFuzzer target over the network-loading path: each input is what the model library
// hands out for the inpainting network of a new node, read through MemAdapter and the
// loader inside `_open`. Whatever the bytes, the open must end in one of the outcomes the
// node promises, with the state that goes with it; anything else aborts, which libFuzzer
// reports as a crash with the input that caused it.
//
// The model library is the test double (loaded before the plug-in, so the plug-in's need
// for ZembrixModels.so binds to it); the plug-in runs through the in-process host.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model_double.h"
#include "node/Zembrix.h"
#include "zhost/Host.h"

namespace {

const char* const kLoadError = "Error loading the inpainting neural network model";
const char* const kCorrupt = "Loaded model is corrupt, please re-install";

zembrix::models::ModelDouble control;
std::unique_ptr<zhost::Plugin> plugin;

[[noreturn]] void fail(const std::string& why, const std::string& printed)
{
    std::fprintf(stderr, "fuzz_open: %s\nprinted by the node:\n%s\n", why.c_str(), printed.c_str());
    std::abort();
}

bool holdsNetwork(const torch::jit::Module& module)
{
    try {
        return module._ivalue().get() != nullptr;
    } catch (const c10::Error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    void* handle = dlopen(ZEMBRIX_MODEL_DOUBLE, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "fuzz_open: cannot load the model double: %s\n", dlerror());
        std::exit(1);
    }
    control = zembrix::models::ModelDouble::resolve(handle);
    plugin = std::make_unique<zhost::Plugin>(ZEMBRIX_PLUGIN_FILE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    control.reset();
    if (control.set("AAA", data, size) != 0) fail("the double refused the bytes", "");

    zhost::HostNode host(plugin->find("Zembrix"), "Zembrix1");
    host.buildPanel();

    // The node reports on standard output; keep it to compare, and off the fuzzer's log.
    std::ostringstream captured;
    std::streambuf* const previous = std::cout.rdbuf(captured.rdbuf());
    host.open();
    std::cout.flush();
    std::cout.rdbuf(previous);
    const std::string printed = captured.str();

    const Zembrix& z = host.as<Zembrix>();
    const std::vector<std::string>& errors = host.node().errors;
    if (control.calls("AAA") != 1) fail("the getter was not called exactly once", printed);

    if (errors.empty() || (errors.size() == 1 && errors[0] == kCorrupt)) {
        // Loaded (and perhaps reported as corrupt, but kept): in use and on the device.
        if (!printed.empty()) fail("a load that succeeded printed something", printed);
        if (!z.inpaintModelLoaded || !z.movedToDevice || !holdsNetwork(z.model_inpaint))
            fail("a load that succeeded left the node without its network", printed);
        return 0;
    }
    if (errors.size() == 1 && errors[0] == kLoadError) {
        // A failed load: the message, then the exception's text, and nothing loaded.
        const std::string head = std::string(kLoadError) + "\n";
        if (printed.compare(0, head.size(), head) != 0 || printed.size() <= head.size() || printed.back() != '\n')
            fail("a failed load did not print its message and the exception's text", printed);
        if (z.inpaintModelLoaded || z.movedToDevice || holdsNetwork(z.model_inpaint))
            fail("a failed load left a network behind", printed);
        return 0;
    }
    std::string all;
    for (const std::string& e : errors) all += "[" + e + "] ";
    fail("unexpected node errors " + all, printed);
}
