#pragma once
// The archives assembled into a model library (the real one and the test
// double link the same object). Internal to those libraries: the symbols are
// hidden, only the getters are exported.

#include <cstdint>

// Every archive, in getter order: X(AAA) expands for cv_get_model_AAA.
#define ZEMBRIX_MODEL_ARCHIVES(X) X(AAA) X(BBB) X(CCC) X(DDD) X(AA) X(BB) X(CC) X(DD) X(2x) X(4x)

#define ZEMBRIX_DECLARE_ARCHIVE(name)                                                                 \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char zembrix_archive_##name[];     \
    extern "C" __attribute__((visibility("hidden"))) const std::uint64_t zembrix_archive_##name##_size;
ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_DECLARE_ARCHIVE)
#undef ZEMBRIX_DECLARE_ARCHIVE
