// The parts of loading that need no host: the device index rule for any device count and
// override text, the check of an inpainting network's parameter names, and the reader
// that serves the loader from the library's memory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "node/DeviceRule.h"
#include "node/MemAdapter.h"
#include "node/NetworkCheck.h"

using zembrix::DeviceChoice;
namespace models = zembrix::models;

namespace {

using Kind = DeviceChoice::Kind;

// One row of the table that both DeviceRule tests walk. Rows are filled by position. The index is
// compared only when the expected kind is Cuda, so the -1 in Cpu and Invalid rows is a filler,
// while -1 in a Cuda row is a real expected result.
struct DeviceCase {
    const char* name;
    bool useGpu;
    int devices;  // 0: the library reports no CUDA
    const char* env;  // null: the variable is not set
    Kind kind;
    int index;
    // The last two fields have defaults so that most rows can leave them out. A row that sets
    // allowOverride must also spell out cuda_deviceid, as "override not allowed" does with 0,
    // false.
    int cuda_deviceid = 0;
    bool allowOverride = true;
};

// The limit to the last device comes before the 8-bit check: with four devices 300 becomes 3 and
// is accepted, with 200 devices it becomes 199, above 127, and is refused. The 32-bit range comes
// first of all: 2147483647 is still limited to 3, but 2147483648 is invalid, not limited.
const DeviceCase kDeviceCases[] = {
    // No CUDA: the CPU, and the variable is never read.
    {"no devices", true, 0, nullptr, Kind::Cpu, -1},
    {"no devices, override 2", true, 0, "2", Kind::Cpu, -1},
    {"no devices, override -2", true, 0, "-2", Kind::Cpu, -1},
    {"no devices, override 300", true, 0, "300", Kind::Cpu, -1},
    {"GPU not wanted", false, 4, "2", Kind::Cpu, -1},

    // One device: everything is limited to index 0, but -1 passes as the current device.
    {"one device", true, 1, nullptr, Kind::Cuda, 0},
    {"one device, override 2", true, 1, "2", Kind::Cuda, 0},
    {"one device, override abc", true, 1, "abc", Kind::Cuda, 0},
    {"one device, override -1", true, 1, "-1", Kind::Cuda, -1},
    {"one device, override '  3x'", true, 1, "  3x", Kind::Cuda, 0},
    {"one device, override -2", true, 1, "-2", Kind::Invalid, -1},
    {"one device, override 300", true, 1, "300", Kind::Cuda, 0},
    {"one device, override empty", true, 1, "", Kind::Cuda, 0},

    // Four devices.
    {"four devices", true, 4, nullptr, Kind::Cuda, 0},
    {"four devices, override 2", true, 4, "2", Kind::Cuda, 2},
    {"four devices, override abc", true, 4, "abc", Kind::Cuda, 0},
    {"four devices, override -1", true, 4, "-1", Kind::Cuda, -1},
    {"four devices, override '  3x'", true, 4, "  3x", Kind::Cuda, 3},
    {"four devices, override ' +1'", true, 4, " +1", Kind::Cuda, 1},
    {"four devices, override -2", true, 4, "-2", Kind::Invalid, -1},
    {"four devices, override 300", true, 4, "300", Kind::Cuda, 3},
    {"four devices, override not allowed", true, 4, "2", Kind::Cuda, 0, 0, false},
    {"four devices, preferred index beyond the last", true, 4, nullptr, Kind::Cuda, 3, 7},
    {"four devices, preferred index replaced by the override", true, 4, "1", Kind::Cuda, 1, 3},

    // Values that the 32-bit or the 8-bit index would wrap to some other device.
    {"largest 32-bit value", true, 4, "2147483647", Kind::Cuda, 3},
    {"2^31", true, 4, "2147483648", Kind::Invalid, -1},
    {"2^32, 0 once narrowed", true, 4, "4294967296", Kind::Invalid, -1},
    {"2^32 - 1, -1 once narrowed", true, 4, "4294967295", Kind::Invalid, -1},
    {"beyond the long range", true, 4, "99999999999999999999999", Kind::Invalid, -1},
    {"below the 32-bit range", true, 4, "-2147483649", Kind::Invalid, -1},
    {"smallest 32-bit value", true, 4, "-2147483648", Kind::Invalid, -1},
    {"-129, 127 once narrowed", true, 4, "-129", Kind::Invalid, -1},
    {"200 devices, override 127", true, 200, "127", Kind::Cuda, 127},
    {"200 devices, override 128", true, 200, "128", Kind::Invalid, -1},
    {"200 devices, override 300", true, 200, "300", Kind::Invalid, -1},
    {"200 devices, no override", true, 200, nullptr, Kind::Cuda, 0},
};

// Gives failures a readable word in place of an enum number. A value that is neither Cpu nor Cuda
// reads as "invalid".
const char* kindName(Kind k) { return k == Kind::Cpu ? "CPU" : k == Kind::Cuda ? "CUDA" : "invalid"; }

}  // namespace

TEST(DeviceRule, ChoosesTheIndexForAnyDeviceCountAndOverrideText)
{
    for (const DeviceCase& c : kDeviceCases) {
        // CUDA counts as available exactly when the row has devices, so no row can describe CUDA
        // with a count of zero.
        const DeviceChoice got =
            zembrix::deviceIndex(c.useGpu, c.devices > 0, c.devices, c.cuda_deviceid, c.allowOverride, c.env);
        // One side is made a std::string so that the text is compared; two const char* would be
        // compared by address.
        EXPECT_EQ(kindName(got.kind), std::string(kindName(c.kind))) << c.name;
        if (c.kind == Kind::Cuda) {
            EXPECT_EQ(got.index, c.index) << c.name;
        }
    }
}

// Whatever the rule accepts, the library takes as a device without complaint.
TEST(DeviceRule, EveryAcceptedIndexMakesAValidDevice)
{
    for (const DeviceCase& c : kDeviceCases) {
        const DeviceChoice got =
            zembrix::deviceIndex(c.useGpu, c.devices > 0, c.devices, c.cuda_deviceid, c.allowOverride, c.env);
        // The filter uses the kind the rule returned, not the one the row expects, so a wrongly
        // accepted index is tested here too.
        if (got.kind != Kind::Cuda) continue;
        // DeviceIndex is an 8-bit signed type and the cast narrows silently: 128 would turn into
        // -128. Comparing the device's index with the int afterwards shows whether the value
        // survived.
        const c10::Device device(c10::kCUDA, static_cast<c10::DeviceIndex>(got.index));
        EXPECT_EQ(device.index(), got.index) << c.name;
    }
}

// ---------------------------------------------------------------------------------------

TEST(NetworkCheck, ComparesTheCountAndThreeNamesOfTheFamily)
{
    // The builder's name lists are the reference: 533 names for the first family, 281 for the
    // second, so their last names are at 532 and 280.
    const std::vector<std::string> first = models::inpaintParameterNames(models::Family::First);
    const std::vector<std::string> second = models::inpaintParameterNames(models::Family::Second);
    // Takes the list by value, so the reference list stays whole for the next row. The index must
    // lie inside the list.
    auto changed = [](std::vector<std::string> names, std::size_t i) {
        names[i] += "_";
        return names;
    };
    // Shortens a list and can put a given name at its new end. With 532 names and the right last
    // name, the names at 0 and 100 still match too, so nothing but the count can give the list
    // away.
    auto cut = [](std::vector<std::string> names, std::size_t n, const char* last) {
        names.resize(n);
        // back() on an empty vector is undefined, hence the test of n. A null last keeps the name
        // that was there.
        if (last && n > 0) names.back() = last;
        return names;
    };

    // Which family each variant belongs to is the plug-in's table, checked through its open.
    using zembrix::NetworkFamily;
    // These are the node's own family values, which pick the rule to check against; models::Family
    // above only picks which names are built.
    const NetworkFamily First = NetworkFamily::First, Second = NetworkFamily::Second;
    const struct {
        const char* name;
        NetworkFamily family;
        std::vector<std::string> names;
        bool corrupt;
    } cases[] = {
        {"first family whole", First, first, false},
        {"second family whole", Second, second, false},
        {"first family checked as the second", Second, first, true},
        {"second family checked as the first", First, second, true},
        {"name at 0 differs", First, changed(first, 0), true},
        {"name at 100 differs", First, changed(first, 100), true},
        {"last name differs", Second, changed(second, 280), true},
        {"a name that is not checked differs", First, changed(first, 99), false},
        {"one parameter missing", First, cut(first, 532, "generator.model.34.bias"), true},
        {"101 parameters", First, cut(first, 101, "generator.model.34.bias"), true},
        {"a single parameter", First, cut(first, 1, nullptr), true},
        {"no parameters", First, {}, true},
        {"no parameters, second family", Second, {}, true},
    };
    // The rows with one or no name have nothing at index 100, so the count has to be settled
    // before names are looked up by position.
    for (const auto& c : cases) EXPECT_EQ(zembrix::networkIsCorrupt(c.family, c.names), c.corrupt) << c.name;
}

// ---------------------------------------------------------------------------------------

TEST(MemAdapter, ServesEachReadWithTheRequestedSpanCutAtTheEnd)
{
    const char archive[] = "abcdefgh";  // 8 bytes and a terminator the adapter must not see
    const zembrix::MemAdapter adapter(archive, 8);
    EXPECT_EQ(adapter.size(), 8u);

    // A read from 5 for 10 bytes has 8 - 5 = 3 left and gives "fgh". For the largest 64-bit
    // position, pos + 4 wraps round to 3, which looks inside the 8 bytes; the expected result is
    // still nothing.
    const struct {
        std::uint64_t pos;
        std::size_t n;
        std::string expected;
    } reads[] = {
        {0, 3, "abc"}, {3, 5, "defgh"}, {7, 1, "h"}, {5, 10, "fgh"},  // the tail only
        {0, 8, "abcdefgh"}, {4, 0, ""}, {8, 4, ""},                    // at the end
        {9, 4, ""}, {~std::uint64_t{0}, 4, ""},                       // past it
    };
    for (const auto& r : reads) {
        char buffer[16];
        // The filler makes a stray write visible. Sixteen bytes hold the largest request, 10, and
        // leave room to look at the byte after the longest span, 8.
        std::memset(buffer, '#', sizeof buffer);
        const std::size_t copied = adapter.read(r.pos, buffer, r.n, "record");
        const std::string label = "pos " + std::to_string(r.pos) + ", n " + std::to_string(r.n);
        EXPECT_EQ(copied, r.expected.size()) << label;
        EXPECT_EQ(std::string(buffer, r.expected.size()), r.expected) << label;
        // For an empty result this is buffer[0], so a read that copies nothing must also leave the
        // buffer untouched.
        EXPECT_EQ(buffer[r.expected.size()], '#') << label << ": wrote past the span";
    }
}

TEST(MemAdapter, ALibraryThatHandsOutNoPointerGivesShortReads)
{
    // The size claims 4096 bytes although there is no memory behind it, so the range alone would
    // allow the read; the missing pointer must turn it into a count of 0.
    const zembrix::MemAdapter adapter(nullptr, 4096);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(adapter.read(0, buffer, 4), 0u);
    EXPECT_EQ(buffer[0], '#');
}

// The loader takes a real archive through it unchanged.
TEST(MemAdapter, FeedsTheLoader)
{
    // Kept in a named variable so that the memory handed to the adapter stays alive through the
    // load and the forward call.
    const std::string bytes = models::saveToBytes(models::makeUpscaleNetwork(2));
    torch::jit::Module loaded =
        torch::jit::load(std::make_shared<zembrix::MemAdapter>(bytes.data(), bytes.size()), c10::Device(c10::kCPU));
    // Running the network shows that its weights and code both came through: at factor 2 a 2 by 3
    // input becomes 4 by 6.
    EXPECT_EQ(loaded.forward({torch::zeros({1, 3, 2, 3})}).toTensor().sizes(), at::IntArrayRef({1, 3, 4, 6}));
}
