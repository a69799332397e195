/*
 * A test opens a library, finds a getter by suffix, calls it through serve, copies the result with
 * bytesOf and parses it with loadArchive. Failures to open a library or find a getter surface as
 * exceptions, so later steps need no checks of their own.
 */
#pragma once
// Opening a model library with dlopen and reading what its getters serve.

#include <torch/script.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembrix::models::testing {

using Getter = const void* (*)(uint64_t*);

// Does not own the bytes: the pointer refers to memory on the library's side, so copy them with
// bytesOf to keep them.
struct Served {
    const void* bytes = nullptr;
    uint64_t size = 0;
};

inline void* openLibrary(const char* path, int flags) {
    void* handle = dlopen(path, flags);
    if (handle == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    return handle;
}

// Returns null for a name that is not exported; serve turns that into an exception.
inline Getter findGetter(void* handle, const std::string& suffix) {
    return reinterpret_cast<Getter>(dlsym(handle, ("cv_get_model_" + suffix).c_str()));
}

// Calls a getter the way the node does: the length starts at 0.
inline Served serve(Getter getter) {
    if (getter == nullptr)
        throw std::runtime_error("no such getter");
    Served served;
    served.bytes = getter(&served.size);
    return served;
}

inline std::string bytesOf(const Served& served) {
    // Copied by length, so zero bytes inside an archive are kept.
    return std::string(static_cast<const char*>(served.bytes), served.size);
}

inline torch::jit::Module loadArchive(const std::string& bytes) {
    std::istringstream in(bytes);
    return torch::jit::load(in);
}

inline std::vector<std::string> parameterNames(const torch::jit::Module& module) {
    std::vector<std::string> names;
    for (const auto& parameter : module.named_parameters(/*recurse=*/true))
        names.push_back(parameter.name);
    return names;
}

// The soname the dynamic linker matches a DT_NEEDED entry against.
inline std::string sonameOf(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
        throw std::runtime_error("dlinfo failed");
    const char* strings = nullptr;
    const ElfW(Dyn)* soname = nullptr;
    // The two entries may come in either order, so the name is put together only after the walk:
    // d_val is an offset into the string table.
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB)
            strings = reinterpret_cast<const char*>(entry->d_un.d_ptr);
        if (entry->d_tag == DT_SONAME)
            soname = entry;
    }
    return strings != nullptr && soname != nullptr ? std::string(strings + soname->d_un.d_val) : std::string();
}

}  // namespace zembrix::models::testing
