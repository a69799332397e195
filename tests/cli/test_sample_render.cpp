// The README's main command on the committed sample, and what a terminal sees.

#include <regex>

#include "cli/CliSupport.h"

using namespace clitest;

// Runs the script as a user would, takes the output path from what it prints, and compares that
// picture with the sample.
TEST(SampleRender, TheReadmeCommandRendersTheSample)
{
    TempDir dir;
    // The set-up half (packages, build) is what CI does before the tests; this runs the render half.
    Result r = runProgram("/bin/bash", {std::string(ZEMBRIX_SOURCE_DIR) + "/scripts/render-sample.sh"}, dir,
                       {"SKIP_SETUP=1", std::string("BUILD_DIR=") + ZEMBRIX_BINARY_DIR});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("Zembrix1: Running inference for layer 'rgb' on CPU"), std::string::npos) << r.out;
    std::smatch m;
    // The dot does not match a line break, so the group ends with the path even if more lines
    // follow.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("render-sample: wrote (.*)\n"))) << r.out;
    const std::string written = m[1];
    EXPECT_EQ(fs::path(written), fs::canonical(fs::path(ZEMBRIX_BINARY_DIR) / "sample" / "coffee-inpainted.png"));

    FileImage sample = readFile(std::string(ZEMBRIX_SOURCE_DIR) + "/data/sample/coffee.png");
    FileImage out = readFile(written);
    EXPECT_EQ(out.spec.width, sample.spec.width);
    EXPECT_EQ(out.spec.height, sample.spec.height);
    EXPECT_EQ(out.spec.channelnames, sample.spec.channelnames);
    EXPECT_EQ(out.spec.format, sample.spec.format);
    // The checks above do not stop the test, yet the loop below indexes the output with the
    // sample's size and channel count. A mismatch must end it here.
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The spoon is painted out: much of what lies under the matte differs from the input.
    FileImage matte = readFile(std::string(ZEMBRIX_SOURCE_DIR) + "/data/sample/coffee_spoon_matte.png");
    ASSERT_EQ(matte.spec.width, sample.spec.width);
    ASSERT_EQ(matte.spec.height, sample.spec.height);
    long underMatte = 0, changed = 0;
    for (int y = 0; y < sample.spec.height; ++y)
        for (int x = 0; x < sample.spec.width; ++x) {
            // Any coverage above 0 counts as under the matte, soft edges included.
            if (matte.at(x, y, 0) <= 0.0f) continue;
            ++underMatte;
            bool differs = false;
            // One differing channel is enough, and a pixel counts once however many differ.
            for (int c = 0; c < sample.spec.nchannels; ++c) differs |= out.at(x, y, c) != sample.at(x, y, c);
            changed += differs;
        }
    ASSERT_GT(underMatte, 1000);
    EXPECT_GT(changed, underMatte / 2) << changed << " of " << underMatte << " pixels under the matte changed";
}

// Standard error is a terminal here, the condition under which the tool reports progress. The line
// counts layers, and this picture has a single one.
TEST(SampleRender, ProgressGoesToATerminal)
{
    TempDir dir;
    const std::string sample = std::string(ZEMBRIX_SOURCE_DIR) + "/data/sample/";
    Result r = runToolOnTerminal(
        {"--img", sample + "coffee.png", "--matte", sample + "coffee_spoon_matte.png", "--out", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("zembrix-render: rendering layer 'rgb' (1 of 1)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.png"));
}
