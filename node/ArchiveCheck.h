#pragma once

// The check of a network archive's zip structure, made before its bytes reach the tensor
// library's loader. The loader of this libtorch release trusts the zip reader's view of an
// archive, and on some damaged archives it reads past a buffer or frees memory it never
// allocated instead of throwing. Every damage that shows in the zip structure (a
// truncated or padded archive, a directory or an entry outside the bytes, an entry whose
// bytes differ from the checksum its writer recorded) is refused here with an exception,
// which the caller reports as the failed load of that network. A well-formed zip can still
// carry a faulty network: that is the loader's to find.

#include <cstdint>
#include <stdexcept>

namespace zembrix {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ArchiveError naming the first fault when the `length` bytes at `bytes` are not a
// zip archive the loader can read whole: one end-of-directory record, the last in the
// bytes (zip64 records followed where the archive says so), a central directory inside the
// bytes, and for each entry a local header and data inside the bytes and apart from every
// other entry's, stored or deflated, not encrypted, whose data (inflated where deflated)
// has the recorded size and CRC-32. Reads `bytes` only, never past `length`; the work is
// one pass over each entry's data.
void checkArchive(const void* bytes, std::uint64_t length);

}  // namespace zembrix
