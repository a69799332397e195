// The stand-in for the maker's ZembrixModels.so: it hands out the archives the
// build embedded, straight from the library's own read-only memory.

#include "embedded_archives.h"
#include "model_library.h"

#define ZEMBRIX_DEFINE_GETTER(name)                                                  \
    extern "C" __attribute__((visibility("default"))) const void* cv_get_model_##name( \
        uint64_t* size) {                                                            \
        if (size != nullptr)                                                         \
            *size = zembrix_archive_##name##_size;                                   \
        return zembrix_archive_##name;                                               \
    }
ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_DEFINE_GETTER)
#undef ZEMBRIX_DEFINE_GETTER
