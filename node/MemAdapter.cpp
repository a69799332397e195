#include "node/MemAdapter.h"

#include <algorithm>
#include <cstring>

namespace zembrix {

MemAdapter::MemAdapter(const void* archive, std::uint64_t length)
    : bytes(static_cast<const unsigned char*>(archive)), byteCount(length)
{
}

std::size_t MemAdapter::size() const { return byteCount; }

std::size_t MemAdapter::read(std::uint64_t pos, void* buf, std::size_t n, const char*) const
{
    // A library that hands out no pointer makes every read come up short, so the loader
    // fails the load instead of reading through a null pointer.
    if (bytes == nullptr || pos >= byteCount) return 0;
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, byteCount - pos));
    std::memcpy(buf, bytes + pos, m);
    return m;
}

}  // namespace zembrix
