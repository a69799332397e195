// The test double of ZembrixModels.so (see model_double.h).

#include "model_double.h"

#include "../embedded_archives.h"
#include "../model_library.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

// Serves model archives through ten exported getters, each of which a test can redirect to its own
// bytes. One macro list generates the shipped table, the index enum and the getters, so a single
// index picks both the archive and its mutable state. A getter passes its index to serve(), while
// the control functions look the slot up by name. Both sides take the same mutex around that
// state.
struct Shipped {
    const char* name;
    const unsigned char* bytes;
    const std::uint64_t* size;
};

#define ZEMBRIX_SHIPPED_ENTRY(name) {#name, zembrix_archive_##name, &zembrix_archive_##name##_size},
const Shipped shipped[] = {ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_SHIPPED_ENTRY)};
#undef ZEMBRIX_SHIPPED_ENTRY

// What a getter serves once a test has set it, and its call count.
struct Getter {
    bool replaced = false;
    bool null = false;
    std::vector<unsigned char> bytes;
    std::uint64_t size = 0;
    std::int64_t calls = 0;
};

// Runs parallel to shipped: getters[i] holds the override and call count for shipped[i].
Getter getters[std::size(shipped)];

#define ZEMBRIX_GETTER_INDEX(name) index_##name,
// Enumerators follow the list order, so index_AAA is 0 and index_2x is 8; the prefix also makes a
// valid identifier out of 2x.
enum GetterIndex { ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_GETTER_INDEX) };
#undef ZEMBRIX_GETTER_INDEX

// Tests may call the getters from the host's threads while they set bytes.
std::mutex guard;

// The caller holds guard for as long as it uses the returned slot.
Getter* find(const char* name) {
    if (name == nullptr)
        return nullptr;
    const char prefix[] = "cv_get_model_";
    // The terminating NUL is left out of the comparison, so 13 characters are matched and skipped:
    // "cv_get_model_2x" becomes "2x".
    if (std::strncmp(name, prefix, sizeof prefix - 1) == 0)
        name += sizeof prefix - 1;
    const auto it = std::find_if(std::begin(shipped), std::end(shipped),
                                 [name](const Shipped& s) { return std::strcmp(s.name, name) == 0; });
    return it == std::end(shipped) ? nullptr : &getters[it - std::begin(shipped)];
}

// The lock ends on return, but the pointer lives on: replaced bytes stay valid only until the next
// set or reset of that getter.
const void* serve(GetterIndex index, uint64_t* size) {
    const std::lock_guard<std::mutex> lock(guard);
    Getter& getter = getters[index];
    // Counted before any branch, so calls that return null or pass no size pointer count too.
    ++getter.calls;
    if (!getter.replaced) {
        if (size != nullptr)
            *size = *shipped[index].size;
        return shipped[index].bytes;
    }
    if (size != nullptr)
        *size = getter.size;
    return getter.null ? nullptr : getter.bytes.data();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zembrix_double_set(const char* getterName, const void* bytes,
                                                                          uint64_t size) {
    const std::lock_guard<std::mutex> lock(guard);
    Getter* getter = find(getterName);
    if (getter == nullptr)
        return -1;
    // The call count is left alone, so it runs on across replacements.
    getter->replaced = true;
    getter->null = bytes == nullptr;
    getter->size = size;
    getter->bytes.clear();
    if (bytes != nullptr) {
        // One spare byte keeps the pointer non-null for a zero length.
        getter->bytes.assign(size + 1, 0);
        std::memcpy(getter->bytes.data(), bytes, size);
    }
    return 0;
}

extern "C" __attribute__((visibility("default"))) int64_t zembrix_double_calls(const char* getterName) {
    const std::lock_guard<std::mutex> lock(guard);
    const Getter* getter = find(getterName);
    return getter == nullptr ? -1 : getter->calls;
}

extern "C" __attribute__((visibility("default"))) void zembrix_double_reset(void) {
    const std::lock_guard<std::mutex> lock(guard);
    for (Getter& getter : getters) {
        getter.replaced = false;
        getter.null = false;
        getter.bytes.clear();
        // clear() keeps the capacity; this asks for a large test archive's memory to be released.
        getter.bytes.shrink_to_fit();
        getter.size = 0;
        getter.calls = 0;
    }
}

#define ZEMBRIX_DEFINE_GETTER(name)                                                      \
    extern "C" __attribute__((visibility("default"))) const void* cv_get_model_##name(     \
        uint64_t* size) {                                                                \
        return serve(index_##name, size);                                                \
    }
ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_DEFINE_GETTER)
#undef ZEMBRIX_DEFINE_GETTER
