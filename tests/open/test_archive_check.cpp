// The zip check in front of the loader, called directly: the shipped archives pass it and
// load, and each damage to the zip structure is refused with an ArchiveError that names
// it. Every call reads a copy that ends where a page the process may not read begins, so
// a read past the length ends the test at once, in any build.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpenTest.h"
#include "node/ArchiveCheck.h"
#include "node/MemAdapter.h"

namespace {

// A copy of some bytes that ends exactly where an inaccessible page begins.
class GuardedCopy {
public:
    explicit GuardedCopy(const std::string& bytes) : size_(bytes.size())
    {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (size_ + page - 1) / page;
        mapped_ = (pages + 1) * page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::runtime_error("cannot map the guarded copy");
        base_ = static_cast<unsigned char*>(base);
        unsigned char* guard = base_ + pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            throw std::runtime_error("cannot protect the guard page");
        }
        data_ = guard - size_;
        if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
    }
    ~GuardedCopy() { munmap(base_, mapped_); }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;

    const unsigned char* data() const { return data_; }
    std::uint64_t size() const { return size_; }

private:
    std::size_t size_;
    std::size_t mapped_ = 0;
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
};

// What the check says about the bytes; empty when it accepts them.
std::string refusal(const std::string& bytes)
{
    const GuardedCopy copy(bytes);
    try {
        zembrix::checkArchive(copy.data(), copy.size());
    } catch (const zembrix::ArchiveError& e) {
        return e.what();
    }
    return "";
}

std::uint64_t get(const std::string& b, std::uint64_t pos, int width)
{
    std::uint64_t value = 0;
    for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(b.at(pos + i));
    return value;
}

void put(std::string& b, std::uint64_t pos, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) b.at(pos + i) = static_cast<char>(value >> (8 * i) & 0xff);
}

// Where the records of an archive as the tensor library writes it lie: zip64 end records
// always, no comment, a data descriptor after each entry.
struct Member {
    std::string name;
    std::uint64_t record;  // its central directory record
    std::uint64_t local;
    std::uint64_t data;
    std::uint64_t size;  // as stored
    std::uint64_t inflated;
    std::uint16_t method;
};

struct Layout {
    std::uint64_t end, locator, zip64End, directory;
    std::vector<Member> members;

    const Member& first(std::uint16_t method) const
    {
        for (const Member& m : members)
            if (m.method == method && m.size > 0) return m;
        throw std::runtime_error("no entry of method " + std::to_string(method));
    }
    const Member& named(const std::string& suffix) const
    {
        for (const Member& m : members)
            if (m.name.size() >= suffix.size() &&
                m.name.compare(m.name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return m;
        throw std::runtime_error("no entry named " + suffix);
    }
};

Layout layoutOf(const std::string& b)
{
    Layout l;
    l.end = b.size() - 22;
    l.locator = l.end - 20;
    if (get(b, l.end, 4) != 0x06054b50 || get(b, l.locator, 4) != 0x07064b50)
        throw std::runtime_error("not laid out as the tensor library writes archives");
    l.zip64End = get(b, l.locator + 8, 8);
    l.directory = get(b, l.zip64End + 48, 8);
    std::uint64_t pos = l.directory;
    for (std::uint64_t i = get(b, l.zip64End + 32, 8); i > 0; --i) {
        Member m;
        m.record = pos;
        m.method = static_cast<std::uint16_t>(get(b, pos + 10, 2));
        m.size = get(b, pos + 20, 4);
        m.inflated = get(b, pos + 24, 4);
        m.local = get(b, pos + 42, 4);
        const std::uint64_t nameLength = get(b, pos + 28, 2);
        m.name = b.substr(pos + 46, nameLength);
        m.data = m.local + 30 + get(b, m.local + 26, 2) + get(b, m.local + 28, 2);
        pos += 46 + nameLength + get(b, pos + 30, 2) + get(b, pos + 32, 2);
        l.members.push_back(m);
    }
    return l;
}

// Both end records carry the directory's place and its entry count, and must agree.
void setDirectoryOffset(std::string& b, const Layout& l, std::uint64_t offset)
{
    put(b, l.end + 16, offset, 4);
    put(b, l.zip64End + 48, offset, 8);
}

void setEntryCount(std::string& b, const Layout& l, std::uint64_t count)
{
    put(b, l.end + 8, count, 2);
    put(b, l.end + 10, count, 2);
    put(b, l.zip64End + 24, count, 8);
    put(b, l.zip64End + 32, count, 8);
}

// Makes the directory record of `alias` describe the bytes of `source`, under its own name.
void makeAlias(std::string& b, const Member& alias, const Member& source)
{
    b.replace(alias.record + 8, 20, b.substr(source.record + 8, 20));  // flags ... sizes
    put(b, alias.record + 42, source.local, 4);
}

void load(const GuardedCopy& copy)
{
    torch::jit::load(std::make_shared<zembrix::MemAdapter>(copy.data(), copy.size()), c10::Device(c10::kCPU));
}

// The smallest shipped archive: five entries, stored and deflated.
std::string smallArchive() { return ztest::servedBytes("2x"); }

const std::string kRefused = "The network archive is not a well-formed zip archive: ";

}  // namespace

TEST(ArchiveCheck, PassesEveryShippedArchiveWhichThenLoads)
{
    for (const char* suffix : {"AAA", "BBB", "CCC", "DDD", "AA", "BB", "CC", "DD", "2x", "4x"}) {
        SCOPED_TRACE(suffix);
        const GuardedCopy copy(ztest::servedBytes(suffix));
        EXPECT_NO_THROW(zembrix::checkArchive(copy.data(), copy.size()));
        EXPECT_NO_THROW(load(copy));
    }
}

// The end record may be followed by its own comment, and by nothing else. The loader reads
// the last end signature as the record, so none may sit in the comment either.
TEST(ArchiveCheck, AcceptsACommentAfterTheEndRecordButNoOtherTrailingBytes)
{
    const std::string whole = smallArchive();
    const Layout l = layoutOf(whole);
    auto commented = [&](std::uint64_t declared, const std::string& comment) {
        std::string b = whole;
        put(b, l.end + 20, declared, 2);
        return b + comment;
    };

    for (const std::uint64_t length : {1u, 5u, 0xffffu}) {
        SCOPED_TRACE("a comment of " + std::to_string(length) + " bytes");
        const std::string b = commented(length, std::string(length, 'c'));
        EXPECT_EQ(refusal(b), "");
        // The loader looks for the record less far back than the longest comment reaches.
        if (length < 0xffff) {
            const GuardedCopy copy(b);
            EXPECT_NO_THROW(load(copy));
        }
    }

    // An end record of one entry whose directory starts the bytes, with a comment length
    // that does not reach the end: the loader would read that directory.
    std::string another = whole.substr(l.end);
    put(another, 8, 1, 2);
    put(another, 10, 1, 2);
    put(another, 12, 46, 4);
    put(another, 16, 0, 4);
    put(another, 20, 5, 2);
    const std::string signatureOnly = std::string("PK\x05\x06") + std::string(18, 'c');
    for (const std::string& comment : {another, "abc" + another + "xyz", signatureOnly}) {
        EXPECT_EQ(refusal(commented(comment.size(), comment)),
                  kRefused + "the comment of its end record holds another end record")
            << "a comment of " << comment.size() << " bytes";
    }

    const struct {
        const char* name;
        std::string bytes;
    } padded[] = {
        {"one byte appended", whole + '\0'},
        {"a kilobyte appended", whole + std::string(1024, 'Z')},
        {"a comment one byte longer than declared", commented(5, std::string(6, 'c'))},
        {"a comment one byte shorter than declared", commented(5, std::string(4, 'c'))},
        {"a comment declared but missing", commented(22, "")},
    };
    for (const auto& p : padded)
        EXPECT_EQ(refusal(p.bytes), kRefused + "the end of its central directory is missing") << p.name;
}

TEST(ArchiveCheck, RefusesEachDamageNamingIt)
{
    const std::string whole = smallArchive();
    const Layout l = layoutOf(whole);
    const Member& stored = l.first(0);
    const Member& deflated = l.first(8);
    const Member& largest = l.named("zembrix.py.debug_pkl");
    const Member& smaller = l.named("constants.pkl");
    const Member& last = l.members.back();
    ASSERT_EQ(last.name, "archive/version");
    ASSERT_LT(smaller.data + smaller.size - smaller.local, last.data + last.size - last.local);
    auto edited = [&](const std::function<void(std::string&)>& edit) {
        std::string b = whole;
        edit(b);
        return b;
    };
    const std::string missingEnd = "the end of its central directory is missing";
    const std::string outside = "its central directory lies outside the archive";
    const std::string broken = "its central directory holds a broken record";
    const std::string noZip64 = "its zip64 end record is missing";

    const struct {
        const char* name;
        std::string bytes;
        std::string says;
    } cases[] = {
        // Too few bytes, and archives cut short.
        {"no bytes", "", "its 0 bytes are too few for a zip archive"},
        {"the last 21 bytes", whole.substr(whole.size() - 21), "its 21 bytes are too few for a zip archive"},
        {"the end record alone", whole.substr(l.end), outside},
        {"cut inside the end record", whole.substr(0, whole.size() - 5), missingEnd},
        {"cut inside the zip64 end record", whole.substr(0, l.zip64End + 10), missingEnd},
        {"cut inside the central directory", whole.substr(0, l.directory + 50), missingEnd},
        {"cut inside an entry's data", whole.substr(0, deflated.data + 10), missingEnd},
        {"the entries cut from the front", whole.substr(l.directory), noZip64},

        // Data that differs from what its writer recorded.
        {"a byte of stored data flipped", edited([&](std::string& b) { b[stored.data + stored.size / 2] ^= 0x01; }),
         "the data of " + stored.name + " does not match its checksum"},
        {"a byte of deflated data flipped",
         edited([&](std::string& b) { b[deflated.data + deflated.size / 2] ^= 0x01; }),
         "the data of " + deflated.name + " does not match its checksum"},
        {"the inflated size recorded one too large",
         edited([&](std::string& b) { put(b, deflated.record + 24, deflated.inflated + 1, 4); }),
         "the data of " + deflated.name + " does not inflate to its recorded size"},
        {"the inflated size recorded one too small",
         edited([&](std::string& b) { put(b, deflated.record + 24, deflated.inflated - 1, 4); }),
         "the data of " + deflated.name + " does not inflate to its recorded size"},
        {"the two sizes of a stored entry differ",
         edited([&](std::string& b) { put(b, stored.record + 24, stored.size + 1, 4); }),
         "the two sizes of the stored " + stored.name + " differ"},

        // Places outside the bytes, or not where the records are.
        {"the directory's place past the end",
         edited([&](std::string& b) { setDirectoryOffset(b, l, whole.size() + 100); }), outside},
        {"the directory's place one byte late",
         edited([&](std::string& b) { setDirectoryOffset(b, l, l.directory + 1); }), outside},
        {"the directory's place one byte early",
         edited([&](std::string& b) { setDirectoryOffset(b, l, l.directory - 1); }), broken},
        {"the classic end record's directory place alone changed",
         edited([&](std::string& b) { put(b, l.end + 16, l.directory + 1, 4); }),
         "its zip64 end record disagrees with the classic one"},
        {"the zip64 end record's place past the end",
         edited([&](std::string& b) { put(b, l.locator + 8, whole.size() + 10, 8); }), noZip64},
        {"the zip64 end record's place in the directory",
         edited([&](std::string& b) { put(b, l.locator + 8, l.directory, 8); }), noZip64},
        {"a local header's place past the end",
         edited([&](std::string& b) { put(b, stored.record + 42, whole.size() + 100, 4); }),
         "the local header of " + stored.name + " is missing"},
        {"a local header's place at the directory",
         edited([&](std::string& b) { put(b, stored.record + 42, l.directory, 4); }),
         "the local header of " + stored.name + " is missing"},
        {"a local header's place one byte late",
         edited([&](std::string& b) { put(b, deflated.record + 42, deflated.local + 1, 4); }),
         "the local header of " + deflated.name + " is missing"},
        {"stored data running past the directory", edited([&](std::string& b) {
             put(b, stored.record + 20, l.directory, 4);
             put(b, stored.record + 24, l.directory, 4);
         }),
         "the data of " + stored.name + " lies outside the archive"},

        // What the loader cannot read.
        {"the encrypted flag", edited([&](std::string& b) { b[stored.record + 8] |= 0x01; }),
         stored.name + " is encrypted"},
        {"compression method 12", edited([&](std::string& b) { put(b, deflated.record + 10, 12, 2); }),
         deflated.name + " is compressed by method 12, neither stored nor deflated"},
        {"the archive on a second disk", edited([&](std::string& b) { put(b, l.end + 4, 1, 2); }),
         "it spans several disks"},
        {"an entry on a second disk", edited([&](std::string& b) { put(b, last.record + 34, 1, 2); }),
         "it spans several disks"},

        // Entry counts and directory records.
        {"more entries than the directory can hold",
         edited([&](std::string& b) { setEntryCount(b, l, get(whole, l.zip64End + 40, 8) / 46 + 1); }),
         "its central directory is too short for its entries"},
        {"one entry more than written", edited([&](std::string& b) { setEntryCount(b, l, l.members.size() + 1); }),
         broken},
        {"no entries", edited([&](std::string& b) { setEntryCount(b, l, 0); }), "it holds no entries"},
        {"the classic counts disagree", edited([&](std::string& b) { put(b, l.end + 8, l.members.size() - 1, 2); }),
         "its directory counts disagree"},
        {"the zip64 counts disagree",
         edited([&](std::string& b) { put(b, l.zip64End + 24, l.members.size() - 1, 8); }),
         "its directory counts disagree"},
        {"a record's signature damaged", edited([&](std::string& b) { b[deflated.record + 1] = 'X'; }), broken},
        {"the last name running past the directory",
         edited([&](std::string& b) { put(b, last.record + 28, 0xffff, 2); }), broken},
        {"an entry without a name", edited([&](std::string& b) {
             put(b, stored.record + 30, stored.name.size(), 2);  // the name's bytes read as an extra field
             put(b, stored.record + 28, 0, 2);
         }),
         "an entry has no name"},

        // Zip64 values saturated where no zip64 record holds the real ones.
        {"the classic entry count saturated, no zip64 records", edited([&](std::string& b) {
             b[l.locator] = 'X';
             put(b, l.end + 8, 0xffff, 2);
             put(b, l.end + 10, 0xffff, 2);
         }),
         "its zip64 end records are missing"},
        {"the classic directory place saturated, no zip64 records", edited([&](std::string& b) {
             b[l.locator] = 'X';
             put(b, l.end + 16, 0xffffffff, 4);
         }),
         "its zip64 end records are missing"},
        {"an entry's sizes saturated without their zip64 field", edited([&](std::string& b) {
             put(b, stored.record + 20, 0xffffffff, 4);
             put(b, stored.record + 24, 0xffffffff, 4);
         }),
         "the zip64 sizes of " + stored.name + " are missing"},
        {"an entry's local header place saturated without its zip64 field",
         edited([&](std::string& b) { put(b, last.record + 42, 0xffffffff, 4); }),
         "the zip64 sizes of " + last.name + " are missing"},

        // Entries sharing bytes.
        {"an entry made an alias of the largest", edited([&](std::string& b) { makeAlias(b, last, largest); }),
         "the entries " + largest.name + " and " + last.name + " overlap"},
        {"an entry made an alias of one smaller than itself",
         edited([&](std::string& b) { makeAlias(b, last, smaller); }),
         "the entries " + smaller.name + " and " + last.name + " overlap"},
        {"stored data running into the next entry's header", edited([&](std::string& b) {
             const std::uint64_t size = l.members[1].local + 10 - stored.data;
             put(b, stored.record + 20, size, 4);
             put(b, stored.record + 24, size, 4);
         }),
         "the entries " + stored.name + " and " + l.members[1].name + " overlap"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), kRefused + c.says) << c.name;
}

TEST(ArchiveCheck, RefusesANullPointerWhateverTheLength)
{
    for (const std::uint64_t length : {0u, 21u, 4096u}) {
        try {
            zembrix::checkArchive(nullptr, length);
            ADD_FAILURE() << "accepted a null pointer of length " << length;
        } catch (const zembrix::ArchiveError& e) {
            EXPECT_STREQ(e.what(), "The model library handed out no bytes for the network") << length;
        }
    }
}

// No damage of one byte, anywhere, makes the check read outside the bytes or fail other
// than by refusing; and no archive cut short passes.
TEST(ArchiveCheck, StaysInsideTheBytesWhateverByteIsDamagedOrWhereverTheArchiveEnds)
{
    const std::string whole = smallArchive();
    for (std::size_t pos = 0; pos < whole.size(); ++pos) {
        const unsigned char flipped = static_cast<unsigned char>(whole[pos] ^ 0x80);
        const unsigned char values[] = {0x00, 0xff, flipped};
        for (const unsigned char value : values) {
            std::string b = whole;
            b[pos] = static_cast<char>(value);
            try {
                refusal(b);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "byte " << pos << " set to " << int{value} << ": " << e.what();
            }
        }
    }
    for (std::size_t length = 0; length < whole.size(); ++length)
        EXPECT_NE(refusal(whole.substr(0, length)), "") << "cut to " << length << " bytes";
}

// ---------------------------------------------------------------------------------------
// An entry whose sizes and local header place sit in a zip64 extra field, as a writer puts
// them for entries past 4 GB: made here from the small archive's last entry.

namespace {

std::string extraField(std::uint16_t id, const std::string& payload)
{
    std::string f(4, '\0');
    put(f, 0, id, 2);
    put(f, 2, payload.size(), 2);
    return f + payload;
}

std::string littleEndian(std::uint64_t value, int width)
{
    std::string s(static_cast<std::size_t>(width), '\0');
    put(s, 0, value, width);
    return s;
}

// The archive with the last directory record's sizes and local header place saturated,
// its first disk set to `disk` and `extra` as its extra field.
std::string withExtra(const std::string& whole, const Layout& l, std::uint16_t disk, const std::string& extra)
{
    const Member& m = l.members.back();
    std::string b = whole;
    put(b, m.record + 20, 0xffffffff, 4);
    put(b, m.record + 24, 0xffffffff, 4);
    put(b, m.record + 42, 0xffffffff, 4);
    put(b, m.record + 34, disk, 2);
    put(b, m.record + 30, extra.size(), 2);
    // The last record ends the directory: the field goes in front of the zip64 end record,
    // which, the locator and the end record move up by its size.
    b.insert(l.zip64End, extra);
    const std::uint64_t grown = extra.size();
    put(b, l.zip64End + grown + 40, get(b, l.zip64End + grown + 40, 8) + grown, 8);
    put(b, l.end + grown + 12, get(b, l.end + grown + 12, 4) + grown, 4);
    put(b, l.locator + grown + 8, l.zip64End + grown, 8);
    return b;
}

}  // namespace

TEST(ArchiveCheck, ReadsTheZip64FieldOfAnEntry)
{
    const std::string whole = smallArchive();
    const Layout l = layoutOf(whole);
    const Member& m = l.members.back();
    ASSERT_EQ(get(whole, m.record + 30, 2) + get(whole, m.record + 32, 2), 0u);
    const std::string values = littleEndian(m.inflated, 8) + littleEndian(m.size, 8) + littleEndian(m.local, 8);
    std::string overlong = extraField(1, values);
    put(overlong, 2, values.size() + 1, 2);
    const std::string severalDisks = "it spans several disks";

    const struct {
        const char* name;
        std::uint16_t disk;
        std::string extra;
        std::string says;  // empty: accepted
    } cases[] = {
        {"the three values", 0, extraField(1, values), ""},
        {"after a field of another kind", 0, extraField(0xcafe, "abc") + extraField(1, values), ""},
        {"the first disk in the field too", 0xffff, extraField(1, values + littleEndian(0, 4)), ""},
        {"cut short", 0, extraField(1, values.substr(0, 16)), "the zip64 sizes of " + m.name + " are cut short"},
        {"running past the extra field", 0, overlong, "the zip64 sizes of " + m.name + " are missing"},
        {"only a field of another kind", 0, extraField(0xcafe, values),
         "the zip64 sizes of " + m.name + " are missing"},
        {"the first disk saturated but not in the field", 0xffff, extraField(1, values), severalDisks},
        {"the first disk in the field a second one", 0xffff, extraField(1, values + littleEndian(1, 4)), severalDisks},
        {"a second first disk beside the field", 2, extraField(1, values), severalDisks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b = withExtra(whole, l, c.disk, c.extra);
        EXPECT_EQ(refusal(b), c.says.empty() ? "" : kRefused + c.says);
    }
    const GuardedCopy copy(withExtra(whole, l, 0, extraField(1, values)));
    EXPECT_NO_THROW(load(copy));
}
