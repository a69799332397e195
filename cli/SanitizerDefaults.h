#pragma once

// Included by one file of each program that reads image files. Under AddressSanitizer,
// allocations record their whole stacks: the leak checker's suppression of a leak inside
// OpenImageIO's PNG reader (tests/fuzz/lsan.supp) matches a frame that stacks unwound by
// frame pointers lose.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
#endif
