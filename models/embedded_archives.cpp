// Pulls the archive files that the build wrote into read-only data. The
// assembler reads them directly, so embedding costs no compile time however
// large the archives are. ZEMBRIX_ARCHIVE_DIR is set by the build.

#include "embedded_archives.h"

#ifndef ZEMBRIX_ARCHIVE_DIR
#error "ZEMBRIX_ARCHIVE_DIR must name the directory holding the .pt files"
#endif

// The loader copies spans out of the archive, so no alignment is needed;
// 64 keeps every archive on its own cache line anyway.
#define ZEMBRIX_EMBED_ARCHIVE(name)                                          \
    asm(".pushsection .rodata.zembrix_archives, \"a\", @progbits\n"          \
        ".balign 64\n"                                                       \
        ".globl zembrix_archive_" #name "\n"                                 \
        ".hidden zembrix_archive_" #name "\n"                                \
        ".type zembrix_archive_" #name ", @object\n"                         \
        "zembrix_archive_" #name ":\n"                                       \
        ".incbin \"" ZEMBRIX_ARCHIVE_DIR "/" #name ".pt\"\n"                 \
        "zembrix_archive_" #name "_end:\n"                                   \
        ".size zembrix_archive_" #name ", . - zembrix_archive_" #name "\n"   \
        ".balign 8\n"                                                        \
        ".globl zembrix_archive_" #name "_size\n"                            \
        ".hidden zembrix_archive_" #name "_size\n"                           \
        ".type zembrix_archive_" #name "_size, @object\n"                    \
        "zembrix_archive_" #name "_size:\n"                                  \
        ".quad zembrix_archive_" #name "_end - zembrix_archive_" #name "\n"  \
        ".size zembrix_archive_" #name "_size, 8\n"                          \
        ".popsection\n");
ZEMBRIX_MODEL_ARCHIVES(ZEMBRIX_EMBED_ARCHIVE)
#undef ZEMBRIX_EMBED_ARCHIVE
