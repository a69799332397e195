// Stands for the plug-in: its one dependency is ZembrixModels.so.
#include "model_library.h"

extern "C" __attribute__((visibility("default"))) const void* zembrix_consumer_get_AAA(uint64_t* size) {
    return cv_get_model_AAA(size);
}
