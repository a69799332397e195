#include "node/ArchiveCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zembrix {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64EndSize = 56;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kLongestComment = 0xffff;

[[noreturn]] void refuse(const std::string& why)
{
    throw ArchiveError("The network archive is not a well-formed zip archive: " + why);
}

// Little-endian fields of a span known to lie inside the archive.
class Bytes {
public:
    Bytes(const unsigned char* data, std::uint64_t length) : data_(data), length_(length) {}

    std::uint64_t length() const { return length_; }
    const unsigned char* at(std::uint64_t pos) const { return data_ + pos; }
    // Whether [pos, pos + n) lies inside, without overflow for any pos and n.
    bool holds(std::uint64_t pos, std::uint64_t n) const { return pos <= length_ && n <= length_ - pos; }

    std::uint16_t u16(std::uint64_t pos) const
    {
        return static_cast<std::uint16_t>(data_[pos] | data_[pos + 1] << 8);
    }
    std::uint32_t u32(std::uint64_t pos) const
    {
        return static_cast<std::uint32_t>(u16(pos)) | static_cast<std::uint32_t>(u16(pos + 2)) << 16;
    }
    std::uint64_t u64(std::uint64_t pos) const
    {
        return static_cast<std::uint64_t>(u32(pos)) | static_cast<std::uint64_t>(u32(pos + 4)) << 32;
    }

private:
    const unsigned char* data_;
    std::uint64_t length_;
};

struct Directory {
    std::uint64_t entries = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t end = 0;  // where the records after the directory begin
};

Directory findDirectory(const Bytes& b)
{
    if (b.length() < kEndSize) refuse("its " + std::to_string(b.length()) + " bytes are too few for a zip archive");
    // The end record sits at the end, followed only by its comment. The loader takes the
    // last end signature it finds for the record, whatever its comment length says, so the
    // record checked here must be that one.
    const std::uint64_t last = b.length() - kEndSize;
    const std::uint64_t first = last > kLongestComment ? last - kLongestComment : 0;
    std::uint64_t pos = last + 1;
    for (std::uint64_t p = last + 1; p-- > first;)
        if (b.u32(p) == kEndSignature) {
            pos = p;
            break;
        }
    if (pos > last || pos + kEndSize + b.u16(pos + 20) != b.length()) {
        for (std::uint64_t p = pos; p-- > first;)
            if (b.u32(p) == kEndSignature && p + kEndSize + b.u16(p + 20) == b.length())
                refuse("the comment of its end record holds another end record");
        refuse("the end of its central directory is missing");
    }

    if (b.u16(pos + 4) != 0 || b.u16(pos + 6) != 0) refuse("it spans several disks");
    Directory d;
    d.entries = b.u16(pos + 10);
    d.size = b.u32(pos + 12);
    d.offset = b.u32(pos + 16);
    d.end = pos;
    if (b.u16(pos + 8) != d.entries) refuse("its directory counts disagree");

    const bool zip64 = d.entries == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff;
    if (pos >= kZip64LocatorSize && b.u32(pos - kZip64LocatorSize) == kZip64LocatorSignature) {
        const std::uint64_t locator = pos - kZip64LocatorSize;
        const std::uint64_t record = b.u64(locator + 8);
        if (b.u32(locator + 4) != 0 || b.u32(locator + 16) > 1) refuse("its zip64 records span several disks");
        if (!b.holds(record, kZip64EndSize) || record + kZip64EndSize > locator ||
            b.u32(record) != kZip64EndSignature)
            refuse("its zip64 end record is missing");
        if (b.u32(record + 16) != 0 || b.u32(record + 20) != 0) refuse("it spans several disks");
        const std::uint64_t entries = b.u64(record + 32);
        if (b.u64(record + 24) != entries) refuse("its directory counts disagree");
        // The zip64 record rules where the classic one is saturated; elsewhere both agree.
        if ((d.entries != 0xffff && d.entries != entries) || (d.size != 0xffffffff && d.size != b.u64(record + 40)) ||
            (d.offset != 0xffffffff && d.offset != b.u64(record + 48)))
            refuse("its zip64 end record disagrees with the classic one");
        d.entries = entries;
        d.size = b.u64(record + 40);
        d.offset = b.u64(record + 48);
        d.end = record;
    } else if (zip64) {
        refuse("its zip64 end records are missing");
    }

    if (d.entries == 0) refuse("it holds no entries");
    if (d.offset > d.end || d.size > d.end - d.offset) refuse("its central directory lies outside the archive");
    // Each directory record takes at least kCentralSize bytes.
    if (d.entries > d.size / kCentralSize) refuse("its central directory is too short for its entries");
    return d;
}

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t local = 0;
    std::uint64_t data = 0;  // where its data begins, once its local header is read
};

// Reads the directory record at `pos` (inside the directory, which ends at `end`) and
// returns the position of the next one.
std::uint64_t readEntry(const Bytes& b, std::uint64_t pos, std::uint64_t end, Entry& e)
{
    if (end - pos < kCentralSize || b.u32(pos) != kCentralSignature)
        refuse("its central directory holds a broken record");
    const std::uint16_t nameLength = b.u16(pos + 28);
    const std::uint16_t extraLength = b.u16(pos + 30);
    const std::uint16_t commentLength = b.u16(pos + 32);
    const std::uint64_t recordLength = kCentralSize + nameLength + extraLength + commentLength;
    if (end - pos < recordLength) refuse("its central directory holds a broken record");

    e.name.assign(reinterpret_cast<const char*>(b.at(pos + kCentralSize)), nameLength);
    if (e.name.empty()) refuse("an entry has no name");
    e.flags = b.u16(pos + 8);
    e.method = b.u16(pos + 10);
    e.crc = b.u32(pos + 16);
    e.compressed = b.u32(pos + 20);
    e.uncompressed = b.u32(pos + 24);
    e.local = b.u32(pos + 42);
    const std::uint16_t disk = b.u16(pos + 34);
    if (disk != 0 && disk != 0xffff) refuse("it spans several disks");

    // The zip64 extra field holds, in this order, the saturated ones of these values.
    const bool wideUncompressed = e.uncompressed == 0xffffffff;
    const bool wideCompressed = e.compressed == 0xffffffff;
    const bool wideLocal = e.local == 0xffffffff;
    if (wideUncompressed || wideCompressed || wideLocal || disk == 0xffff) {
        std::uint64_t p = pos + kCentralSize + nameLength;
        const std::uint64_t extraEnd = p + extraLength;
        bool found = false;
        while (!found && extraEnd - p >= 4) {
            const std::uint16_t id = b.u16(p);
            const std::uint16_t size = b.u16(p + 2);
            if (extraEnd - p - 4 < size) break;
            if (id == 0x0001) {
                std::uint64_t q = p + 4;
                const std::uint64_t need = 8u * (wideUncompressed + wideCompressed + wideLocal);
                if (size < need) refuse("the zip64 sizes of " + e.name + " are cut short");
                if (wideUncompressed) e.uncompressed = b.u64(q), q += 8;
                if (wideCompressed) e.compressed = b.u64(q), q += 8;
                if (wideLocal) e.local = b.u64(q), q += 8;
                if (disk == 0xffff && (size < need + 4 || b.u32(q) != 0)) refuse("it spans several disks");
                found = true;
            }
            p += 4 + size;
        }
        if (!found) refuse("the zip64 sizes of " + e.name + " are missing");
    }
    return pos + recordLength;
}

// One pass over a deflate stream, inflating into a small buffer: the inflated size and
// its CRC-32, never more than `limit` bytes out (one past the limit shows an overflow).
struct Inflated {
    bool valid = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

Inflated inflateSpan(const unsigned char* data, std::uint64_t length, std::uint64_t limit)
{
    Inflated out;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw ArchiveError("cannot start the inflater to check the archive");
    unsigned char buffer[1 << 15];
    std::uint64_t fed = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        if (zs.avail_in == 0 && fed < length) {
            const std::uint64_t chunk = std::min<std::uint64_t>(length - fed, 1u << 30);
            zs.next_in = const_cast<Bytef*>(data + fed);
            zs.avail_in = static_cast<uInt>(chunk);
            fed += chunk;
        }
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        const int status = inflate(&zs, Z_NO_FLUSH);
        const std::uint64_t produced = sizeof buffer - zs.avail_out;
        crc = crc32_z(crc, buffer, produced);
        out.size += produced;
        if (status == Z_STREAM_END) {
            out.valid = true;
            break;
        }
        // A broken stream, more output than recorded, or input used up before the end.
        if (status != Z_OK || out.size > limit || (zs.avail_in == 0 && fed == length && produced == 0)) break;
    }
    out.crc = static_cast<std::uint32_t>(crc);
    inflateEnd(&zs);
    return out;
}

// Finds the entry's data behind its local header; both lie before the central directory.
void locateEntry(const Bytes& b, Entry& e, const Directory& d)
{
    if (e.flags & 0x1) refuse(e.name + " is encrypted");
    if (e.method != 0 && e.method != 8)
        refuse(e.name + " is compressed by method " + std::to_string(e.method) + ", neither stored nor deflated");
    if (e.method == 0 && e.compressed != e.uncompressed) refuse("the two sizes of the stored " + e.name + " differ");

    if (!b.holds(e.local, kLocalSize) || e.local + kLocalSize > d.offset || b.u32(e.local) != kLocalSignature)
        refuse("the local header of " + e.name + " is missing");
    e.data = e.local + kLocalSize + b.u16(e.local + 26) + b.u16(e.local + 28);
    if (e.data > d.offset || e.compressed > d.offset - e.data)
        refuse("the data of " + e.name + " lies outside the archive");
}

// Entries that share bytes would let a small archive stand for any amount of checksum
// work (thousands of names for one large entry), and no writer makes them.
void checkApart(std::vector<Entry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.local < y.local; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Entry& before = entries[i - 1];
        if (entries[i].local < before.data + before.compressed)
            refuse("the entries " + before.name + " and " + entries[i].name + " overlap");
    }
}

void checkData(const Bytes& b, const Entry& e)
{
    const unsigned char* bytes = b.at(e.data);
    if (e.method == 0) {
        if (static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), bytes, e.compressed)) != e.crc)
            refuse("the data of " + e.name + " does not match its checksum");
        return;
    }
    const Inflated inflated = inflateSpan(bytes, e.compressed, e.uncompressed);
    if (!inflated.valid || inflated.size != e.uncompressed)
        refuse("the data of " + e.name + " does not inflate to its recorded size");
    if (inflated.crc != e.crc) refuse("the data of " + e.name + " does not match its checksum");
}

}  // namespace

void checkArchive(const void* bytes, std::uint64_t length)
{
    if (bytes == nullptr) throw ArchiveError("The model library handed out no bytes for the network");
    const Bytes b(static_cast<const unsigned char*>(bytes), length);
    const Directory d = findDirectory(b);
    const std::uint64_t end = d.offset + d.size;
    std::uint64_t pos = d.offset;
    // At most one per kCentralSize bytes of the directory, which lies inside the bytes.
    std::vector<Entry> entries(d.entries);
    for (Entry& e : entries) {
        pos = readEntry(b, pos, end, e);
        locateEntry(b, e, d);
    }
    checkApart(entries);
    for (const Entry& e : entries) checkData(b, e);
}

}  // namespace zembrix
