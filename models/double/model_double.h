#pragma once
// A test double of the model library: file name and soname ZembrixModels.so,
// the same ten getters, and control entry points through which a test chooses
// what each getter returns and reads how often it was called. Until a test
// hands it bytes for a getter, that getter serves the shipped archive.
//
// Load it with dlopen(path, RTLD_NOW | RTLD_GLOBAL) before the plug-in: the
// plug-in's need for ZembrixModels.so is then met by the double.
//
// A getter name is the suffix ("AAA" ... "DD", "2x", "4x") or the full
// function name ("cv_get_model_AAA").

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// From now on the getter returns a copy of the `size` bytes at `bytes` (the
// caller's buffer may go away) and reports `size`. With `bytes` null it
// returns a null pointer and still reports `size`. Returns 0, or -1 for an
// unknown getter name.
int zembrix_double_set(const char* getterName, const void* bytes, uint64_t size);

// Calls of the getter since the library was loaded or last reset; -1 for an
// unknown getter name.
int64_t zembrix_double_calls(const char* getterName);

// Every getter serves its shipped archive again and every count is 0.
void zembrix_double_reset(void);

typedef int (*zembrix_double_set_fn)(const char*, const void*, uint64_t);
typedef int64_t (*zembrix_double_calls_fn)(const char*);
typedef void (*zembrix_double_reset_fn)(void);

#ifdef __cplusplus
}

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zembrix::models {

// The control entry points of a double already opened with dlopen.
struct ModelDouble {
    zembrix_double_set_fn set = nullptr;
    zembrix_double_calls_fn calls = nullptr;
    zembrix_double_reset_fn reset = nullptr;

    static ModelDouble resolve(void* handle) {
        ModelDouble entry;
        entry.set = reinterpret_cast<zembrix_double_set_fn>(lookup(handle, "zembrix_double_set"));
        entry.calls = reinterpret_cast<zembrix_double_calls_fn>(lookup(handle, "zembrix_double_calls"));
        entry.reset = reinterpret_cast<zembrix_double_reset_fn>(lookup(handle, "zembrix_double_reset"));
        return entry;
    }

private:
    static void* lookup(void* handle, const char* symbol) {
        void* address = dlsym(handle, symbol);
        if (address == nullptr)
            throw std::runtime_error(std::string("the model double has no ") + symbol);
        return address;
    }
};

}  // namespace zembrix::models
#endif
