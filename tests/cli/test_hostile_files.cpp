// Files that are damaged, hostile or too large: each is refused with a message naming
// it, exit status 2 and nothing written, as the image and as the matte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "cli/CliSupport.h"

using namespace clitest;

namespace {

// Builds broken and oversized image files byte by byte, gives them to the tool as image or matte,
// and checks the refusal. The helpers make headers that claim far more pixels than the file holds,
// in PNG, TIFF and EXR, so that a size must be judged from the header. Two further tests use valid
// files to probe the memory limit and the host's channel count. Each refusal must exit with 2,
// name the file and leave the output folder as it was.
float grey(int, int, int) { return 0.5f; }

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// the tool opens it. Binary mode keeps the bytes exact.
void save(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The checksum PNG puts after each chunk, computed bit by bit. It has to be right, or a reader
// could refuse the file for its checksum and never reach the claimed size.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string bigEndian(std::uint32_t v)
{
    // Most significant byte first, as PNG stores its integers: 60000 is 0xEA60 and becomes 00 00
    // EA 60.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& body)
{
    // The length counts the body alone, while the checksum covers the type and the body. An empty
    // body, as in IEND, is valid and gives length 0.
    return bigEndian(static_cast<std::uint32_t>(body.size())) + type + body + bigEndian(crc32(type + body));
}

// A well-formed PNG of 80-odd bytes whose header claims width x height 8-bit RGB pixels;
// its one compressed row is all it holds.
std::string pngClaiming(std::uint32_t width, std::uint32_t height)
{
    // The explicit lengths here and below are needed because the literals contain zero bytes, at
    // which a plain conversion would stop.
    const std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);  // zlib: one zero byte
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", "");
}

// A little-endian TIFF whose one strip of 8 grey bytes stands for width x height pixels.
std::string tiffClaiming(std::uint32_t width, std::uint32_t height)
{
    auto u16 = [](unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // One directory entry of 12 bytes: tag, type, a count of 1, and the value. Type 3 is a 16-bit
    // value, which sits in the first half of the 4-byte field and is padded with zeros.
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
        return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(value) + u16(0) : u32(value));
    };
    // The pixel bytes follow the directory: 8 for the header, 2 for the entry count, 8 * 12 for
    // the entries and 4 for the next-directory offset put them at 110. Adding an entry means
    // raising the count too.
    const std::uint32_t entries = 8, ifd = 8, strip = ifd + 2 + entries * 12 + 4;
    std::string t = "II" + u16(42) + u32(ifd) + u16(entries);
    // Tags must rise in order. Rows per strip (278) equals the height, so one strip covers the
    // whole image, while its byte count (279) admits to only 8.
    t += entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 1) +
         entry(273, 4, strip) + entry(278, 4, height) + entry(279, 4, 8);
    return t + u32(0) + std::string(8, '\x40');
}

// A copy of a valid EXR with its data and display windows made width x height.
std::string exrClaiming(const std::string& valid, std::int32_t width, std::int32_t height)
{
    std::string bytes = valid;
    for (const char* name : {"dataWindow", "displayWindow"}) {
        // The name and the type are each stored with a terminating zero; including both keeps the
        // search from matching part of a longer name.
        const std::string key = std::string(name) + '\0' + "box2i" + '\0';
        const size_t at = bytes.find(key);
        if (at == std::string::npos) throw std::runtime_error(std::string("no ") + name);
        const size_t box = at + key.size() + 4;  // after the attribute's size
        // EXR windows store inclusive corners, so 60000 pixels end at 59999. Only these 16 bytes
        // change and the file keeps its length, so every offset in it stays valid. The copy uses
        // the machine's byte order, which must be little-endian to match EXR.
        const std::int32_t edges[4] = {0, 0, width - 1, height - 1};
        std::memcpy(&bytes[box], edges, sizeof edges);
    }
    return bytes;
}

}  // namespace

TEST(HostileFiles, EachIsRefusedNamingItAsTheImageAndAsTheMatte)
{
    TempDir src;
    writeFile(src / "valid.png", {"R", "G", "B"}, OIIO::TypeDesc::UINT8, {0, 0, 16, 16}, {0, 0, 16, 16}, grey);
    writeFile(src / "valid.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, {0, 0, 16, 16}, {0, 0, 16, 16}, grey);
    const std::string png = slurp(src / "valid.png"), exr = slurp(src / "valid.exr");
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(17);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string corruptPng = png, corruptExr = exr;
    // The signature and IHDR take the first 33 bytes and IEND the last 12, so both ends stay
    // intact and the damage lies between them. XOR with a nonzero value changes every byte it
    // touches.
    for (size_t i = 60; i < corruptPng.size() - 12; i += 3) corruptPng[i] = static_cast<char>(corruptPng[i] ^ 0x5a);
    for (size_t i = exr.size() / 2; i < corruptExr.size(); i += 2) corruptExr[i] = static_cast<char>(corruptExr[i] ^ 0x5a);

    struct Case {
        const char* name;  // the file's name: its extension is what the reader tries first
        std::string bytes;
    };
    // 60000 x 60000 is 3.6 billion pixels, past a signed 32-bit count and, at 3 bytes each, about
    // 10 GiB. The wide and far rows stretch one side only, the latter to the largest 32-bit signed
    // width.
    const Case cases[] = {
        {"empty.png", ""},
        {"truncated.png", png.substr(0, png.size() / 2)},
        {"truncated.exr", exr.substr(0, exr.size() / 2)},
        {"random.exr", noise},
        {"random.png", noise},
        {"corrupt.png", corruptPng},
        {"corrupt.exr", corruptExr},
        {"huge.png", pngClaiming(60000, 60000)},
        {"wide.png", pngClaiming(2000000000u, 1)},
        {"huge.tif", tiffClaiming(60000, 60000)},
        {"huge.exr", exrClaiming(exr, 60000, 60000)},
        {"far.exr", exrClaiming(exr, 2147483647, 2)},
    };
    for (const Case& c : cases) {
        for (bool asMatte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (asMatte ? " as the matte" : " as the image"));
            TempDir dir;
            const std::string file = dir / c.name;
            save(file, c.bytes);
            writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, {0, 0, 16, 16}, {0, 0, 16, 16}, grey);
            save(dir / "out.exr", "the previous render");
            // Taken once every input and the old output exist, so that any difference afterwards
            // is the tool's doing.
            const std::vector<std::string> before = filesIn(dir);
            std::vector<std::string> args = {"--out", dir / "out.exr", "--memory-limit", "1G"};
            for (const std::string& a : asMatte ? std::vector<std::string>{"--img", dir / "img.exr", "--matte", file}
                                                : std::vector<std::string>{"--img", file})
                args.push_back(a);
            Result r = runTool(args, dir);
            EXPECT_EQ(r.status, 2) << "a signal ends the process with -1\n" << r.err;
            // The PNG library prints its own complaint too.
            EXPECT_NE(r.err.find("zembrix-render: cannot read '" + file + "': "), std::string::npos) << r.err;
            EXPECT_EQ(filesIn(dir), before) << "no output and no temporary file";
            EXPECT_EQ(slurp(dir / "out.exr"), "the previous render");
        }
    }
}

TEST(HostileFiles, AFileWhoseRenderWouldNotFitInTheLimitIsRefusedBeforeItIsRead)
{
    TempDir dir;
    writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, {0, 0, 300, 200}, {0, 0, 300, 200}, grey);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::HALF, {0, 0, 300, 200}, {0, 0, 300, 200}, grey);
    // The process's own share is 256 MiB of the limit, and the estimate gets a quarter
    // more; the render of this image needs about 4 MiB, about 17 MiB with the matte.
    struct Case {
        const char* what;
        bool withMatte;
        const char* limit;
        const char* refused;  // nullptr: renders
        const char* message;
    };
    // Less the process's 256 MiB, 257M leaves 1 MiB, too little for 4.3. 270M leaves 14, enough
    // for the image alone but not for 16.9, so the matte gets the blame. 300M leaves 44, enough
    // for both.
    const Case cases[] = {
        {"the image alone, within the limit", false, "300M", nullptr, ""},
        {"the image alone, past the limit", false, "257M", "img.exr",
         "its 300x200 pixels of 4 channels need about 4.3 MiB of memory to render, more than the limit of 257.0 MiB"},
        {"with the matte, past the limit", true, "270M", "matte.exr",
         "its 300x200 pixels of 1 channel need about 16.9 MiB of memory to render, more than the limit of 270.0 MiB"},
        {"with the matte, within the limit", true, "300M", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--img", dir / "img.exr", "--out", dir / "out.exr", "--memory-limit", c.limit};
        if (c.withMatte) args.insert(args.end(), {"--matte", dir / "matte.exr"});
        // The folder is shared by the cases, so an output from an earlier one would spoil the
        // existence checks below.
        fs::remove(dir / "out.exr");
        Result r = runTool(args, dir);
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(dir / "out.exr"));
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        // The whole of standard error is compared, so an extra line from any library would fail
        // this too.
        EXPECT_EQ(r.err, "zembrix-render: cannot read '" + dir / c.refused + "': " + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out.exr"));
    }
}

TEST(HostileFiles, ChannelsBeyondTheHostsRoomAreRefusedBeforeAnyIsCreated)
{
    TempDir dir;
    // The host holds about a thousand channels in all: one file of 700 new ones fits,
    // a second file of 700 more does not.
    auto names = [](const std::string& layer) {
        std::vector<std::string> n;
        for (int i = 0; i < 700; ++i) n.push_back(layer + ".c" + std::to_string(i));
        return n;
    };
    // R, G, B and A are channels the host already has, which is why the message counts 700 new
    // ones in the matte and not 701.
    std::vector<std::string> img = {"R", "G", "B"}, matte = {"A"};
    for (const std::string& n : names("many")) img.push_back(n);
    for (const std::string& n : names("more")) matte.push_back(n);
    writeFile(dir / "img.exr", img, OIIO::TypeDesc::HALF, {0, 0, 2, 2}, {0, 0, 2, 2}, grey);
    writeFile(dir / "matte.exr", matte, OIIO::TypeDesc::HALF, {0, 0, 2, 2}, {0, 0, 2, 2}, grey);

    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr"}, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // room left is not pinned down.
    EXPECT_EQ(r.err.rfind("zembrix-render: cannot read '" + dir / "matte.exr" + "': it holds 700 channels new to the host, which has room for ", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.exr"));
}
