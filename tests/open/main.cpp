// The double must be in the process before the plug-in is: each test process (CTest runs
// every test in one of its own) opens it here, before any test loads the plug-in.
#include <dlfcn.h>

#include <iostream>

#include "OpenTest.h"

namespace {

void* handle = nullptr;
zembrix::models::ModelDouble control;

}  // namespace

namespace ztest {

const zembrix::models::ModelDouble& modelDouble() { return control; }
void* modelDoubleHandle() { return handle; }

std::string servedBytes(const std::string& suffix)
{
    using Getter = const void* (*)(std::uint64_t*);
    const auto getter = reinterpret_cast<Getter>(dlsym(handle, ("cv_get_model_" + suffix).c_str()));
    if (getter == nullptr) throw std::runtime_error("the model double has no getter " + suffix);
    std::uint64_t length = 0;
    const void* bytes = getter(&length);
    return std::string(static_cast<const char*>(bytes), length);
}

}  // namespace ztest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    handle = dlopen(ZEMBRIX_MODEL_DOUBLE, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::cerr << "cannot load the model double: " << dlerror() << std::endl;
        return 1;
    }
    control = zembrix::models::ModelDouble::resolve(handle);
    return RUN_ALL_TESTS();
}
