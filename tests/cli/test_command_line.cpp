// The tool's command line, parsed without running anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CommandLine.h"

using zcli::Options;
using zcli::parseCommandLine;
using zcli::UsageError;

// Hands argument vectors straight to parseCommandLine and checks either the Options it returns or
// the UsageError it throws. The accepting tests cover both ways of giving a value, optional flags
// left out, and the size suffixes. The refusing test runs a table in which each command line has
// one thing wrong and the message must mention it. No file is opened, so the paths need not exist.
TEST(CommandLine, ReadsEveryFlagAndKeepsKnobsInOrder)
{
    // A value may follow its flag or be joined to it with '=', as in --matte=m.png.
    // "matte_dilation=20 20" is one argument, as a shell passes it when quoted.
    Options o = parseCommandLine({"--img", "in.exr", "--set", "process_scale=0.5", "--matte=m.png", "--out", "o.exr",
                                  "--set", "matte_dilation=20 20", "--set", "output_matte=rgba.alpha", "--frame",
                                  "1001", "--plugin", "other/Zembrix.so", "--set", "debug="});
    EXPECT_EQ(o.image, "in.exr");
    EXPECT_EQ(o.output, "o.exr");
    // The optional is asserted before it is dereferenced, since reading an empty one is undefined.
    ASSERT_TRUE(o.matte);
    EXPECT_EQ(*o.matte, "m.png");
    ASSERT_TRUE(o.frame);
    EXPECT_EQ(*o.frame, 1001.0);
    ASSERT_TRUE(o.plugin);
    EXPECT_EQ(*o.plugin, "other/Zembrix.so");
    // Split at the first '=', the value kept as typed (the knob decides what it takes).
    const std::vector<std::pair<std::string, std::string>> knobs = {
        {"process_scale", "0.5"}, {"matte_dilation", "20 20"}, {"output_matte", "rgba.alpha"}, {"debug", ""}};
    // Comparing vectors of pairs checks the order as well as the contents, and "debug=" must
    // survive as a knob with an empty value.
    EXPECT_EQ(o.knobs, knobs);
}

TEST(CommandLine, WithoutOptionalFlagsTheyStayUnset)
{
    Options o = parseCommandLine({"--out", "o.png", "--img", "i.png"});
    EXPECT_FALSE(o.matte);
    EXPECT_FALSE(o.frame);
    EXPECT_FALSE(o.plugin);
    EXPECT_FALSE(o.memoryLimit);
    EXPECT_TRUE(o.knobs.empty());
    // Help is accepted alone, although --img and --out are otherwise required.
    EXPECT_TRUE(parseCommandLine({"--help"}).help);
}

TEST(CommandLine, UsageErrorsNameTheFlagAtFault)
{
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    // Covers missing required flags, a flag with no value, repeats, unknown words, and values that
    // do not parse. 1e999 is well formed but beyond the range of a double; "=1" has a value but no
    // knob name.
    const Case cases[] = {
        {{"--out", "o.exr"}, "--img"},
        {{"--img", "i.exr"}, "--out"},
        {{"--img", "i.exr", "--out"}, "--out"},
        {{"--img", "i.exr", "--img", "j.exr", "--out", "o.exr"}, "--img"},
        {{"--img", "i.exr", "--out", "o.exr", "--bogus", "1"}, "--bogus"},
        {{"--img", "i.exr", "--out", "o.exr", "stray"}, "stray"},
        {{"--img", "i.exr", "--out", "o.exr", "--set", "process_scale"}, "--set"},
        {{"--img", "i.exr", "--out", "o.exr", "--set", "=1"}, "--set"},
        {{"--img", "i.exr", "--out", "o.exr", "--frame", "ten"}, "--frame"},
        {{"--img", "i.exr", "--out", "o.exr", "--frame", "1e999"}, "--frame"},
        {{"--img", "", "--out", "o.exr"}, "--img"},
        {{"--img", "i.exr", "--out", "o.exr", "--memory-limit", "lots"}, "--memory-limit"},
        {{"--img", "i.exr", "--out", "o.exr", "--memory-limit", "8X"}, "--memory-limit"},
        {{"--img", "i.exr", "--out", "o.exr", "--memory-limit", "0"}, "--memory-limit"},
        {{"--img", "i.exr", "--out", "o.exr", "--memory-limit", "-1G"}, "--memory-limit"},
        {{"--img", "i.exr", "--out", "o.exr", "--memory-limit", "1G", "--memory-limit", "2G"}, "--memory-limit"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        try {
            parseCommandLine(c.args);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

TEST(CommandLine, AMemoryLimitTakesBytesOrPowersOf1024)
{
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    // 1.5G is 1.5 x 2^30 = 3 x 2^29 = 1610612736, which still fits 32 bits. 2T and 8g are 2^41 and
    // 2^33, so those are widened before the shift. The small g shows that case does not matter.
    const Case cases[] = {{"1048576", 1048576}, {"512K", 512u << 10}, {"512M", 512u << 20}, {"1.5G", 3u << 29},
                          {"2T", std::uint64_t{2} << 40}, {"8g", std::uint64_t{8} << 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Options o = parseCommandLine({"--img", "i.exr", "--out", "o.exr", "--memory-limit", c.text});
        ASSERT_TRUE(o.memoryLimit);
        EXPECT_EQ(*o.memoryLimit, c.bytes);
    }
}
