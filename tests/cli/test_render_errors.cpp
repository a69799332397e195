// zembrix-render's failures: what it says, its exit status, and that it writes nothing.

#include <algorithm>

#include "cli/CliSupport.h"

using namespace clitest;

namespace {

// Runs the tool on inputs that must fail and checks the exit status, the wording on standard error
// and the state of the folder. Status 2 stands for a bad command line, file, knob or plug-in, and
// status 1 for a node that fails while rendering. A last test sets up two failures at once to fix
// which of them is reported. The folder is listed before and after a run, so a stray temporary
// file shows up as well as an output.
float grey(int, int, int) { return 0.5f; }

}  // namespace

TEST(RenderErrors, UsageAndFileErrorsExitWith2NamingTheCulpritAndWriteNothing)
{
    // The table is built before any folder exists, so paths are written with a placeholder and
    // filled in for each case.
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "@" stands for the folder of the test
        const char* named;
    };
    // Every row but the one it tests uses inputs that are present and valid, so the culprit named
    // can only be the intended one. The last two format rows differ in what is lost: PNG has no
    // place for a second layer, JPEG none for alpha.
    const Case cases[] = {
        {"missing image", {"--img", "@/nope.exr", "--out", "@/out.exr"}, "@/nope.exr"},
        {"missing matte", {"--img", "@/img.exr", "--matte", "@/nomatte.png", "--out", "@/out.exr"}, "@/nomatte.png"},
        {"not an image", {"--img", "@/notes.txt", "--out", "@/out.exr"}, "@/notes.txt"},
        {"unknown knob", {"--img", "@/img.exr", "--out", "@/out.exr", "--set", "wobble=1"}, "wobble"},
        {"not a number", {"--img", "@/img.exr", "--out", "@/out.exr", "--set", "process_scale=half"}, "process_scale"},
        {"unknown label", {"--img", "@/img.exr", "--out", "@/out.exr", "--set", "variant=QQQ"}, "variant"},
        {"unknown channel", {"--img", "@/img.exr", "--out", "@/out.exr", "--set", "output_matte=nothing"},
         "output_matte"},
        {"layer in no input", {"--img", "@/img.exr", "--out", "@/out.exr", "--set", "input_channels=plate"},
         "input_channels"},
        {"unknown output format", {"--img", "@/img.exr", "--out", "@/out.nosuchformat"}, "@/out.nosuchformat"},
        {"output folder missing", {"--img", "@/img.exr", "--out", "@/no/out.exr"}, "@/no/out.exr"},
        {"PNG cannot hold a second layer", {"--img", "@/layers.exr", "--out", "@/out.png"}, "diffuse.red"},
        {"JPEG cannot hold alpha", {"--img", "@/img.exr", "--out", "@/out.jpg"}, "rgba.alpha"},
        {"missing plug-in", {"--img", "@/img.exr", "--out", "@/out.exr", "--plugin", "@/Zembrix.so"}, "@/Zembrix.so"},
        {"plug-in without the class", {"--img", "@/img.exr", "--out", "@/out.exr", "--plugin", "@/Other.so"},
         "Zembrix"},
        {"unknown flag", {"--img", "@/img.exr", "--out", "@/out.exr", "--fast"}, "--fast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::FLOAT, {0, 0, 8, 8}, {0, 0, 8, 8}, grey);
        writeFile(dir / "layers.exr", {"R", "G", "B", "diffuse.R"}, OIIO::TypeDesc::FLOAT, {0, 0, 8, 8}, {0, 0, 8, 8},
                  grey);
        std::ofstream(dir / "notes.txt") << "not an image\n";
        // A shared library that registers no node class: the model library.
        fs::copy_file(fs::path(ZEMBRIX_BINARY_DIR) / "plugin" / "ZembrixModels.so", dir.path() / "Other.so");
        // Listed after the inputs and the copied library are in place; whatever appears later
        // comes from the run.
        const std::vector<std::string> before = filesIn(dir);

        // Replaces a leading "@" only: "@/img.exr" becomes the folder followed by "/img.exr",
        // while "--img" and "wobble" pass unchanged. The string is taken by value, so the table is
        // not altered.
        auto at = [&](std::string s) {
            if (s[0] == '@') s = dir.path().string() + s.substr(1);
            return s;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(at(a));
        Result r = runTool(args, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        // The expected name goes through the same substitution, so a file must be reported by its
        // full path as given.
        EXPECT_NE(r.err.find(at(c.named)), std::string::npos) << r.err;
        // Position 0 makes this a test of how the message begins: nothing may be printed before
        // the tool's own prefix.
        EXPECT_EQ(r.err.rfind("zembrix-render: ", 0), 0u) << r.err;
        EXPECT_EQ(filesIn(dir), before) << "no output and no temporary file";
    }
}

// The inputs and knobs are valid here, so the failure comes from the render itself and the status
// is 1, not 2. 3 pixels at 0.25 make 0.75, less than one.
TEST(RenderErrors, ANodeErrorExitsWith1NamingTheNodeAndLeavesTheOutputAlone)
{
    TempDir dir;
    // At process scale 0.25 a 3-pixel-wide region has no pixels left to downscale to.
    writeFile(dir / "img.exr", {"R", "G", "B"}, OIIO::TypeDesc::FLOAT, {0, 0, 3, 3}, {0, 0, 3, 3}, grey);
    writeFile(dir / "matte.exr", {"A"}, OIIO::TypeDesc::FLOAT, {0, 0, 3, 3}, {0, 0, 3, 3}, rectangle(1, 1, 2, 2));
    // An old output is put in place to show that a failed render does not truncate or replace it.
    std::ofstream(dir / "out.exr") << "the previous render";
    const std::vector<std::string> before = filesIn(dir);

    Result r = runTool({"--img", dir / "img.exr", "--matte", dir / "matte.exr", "--out", dir / "out.exr", "--set",
                     "process_scale=0.25"},
                    dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Zembrix1: Error in the downscaling process"), std::string::npos) << r.err;
    // The node's own lines stay on standard output: the log line and the failing stage.
    EXPECT_NE(r.out.find("Zembrix1: Running inference for layer 'rgb' on CPU"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error in the downscaling process\n"), std::string::npos) << r.out;
    // Keeps the streams apart: a script reading standard error gets the failure without the node's
    // log.
    EXPECT_EQ(r.err.find("Running inference"), std::string::npos);
    EXPECT_EQ(filesIn(dir), before);
    // The listing compares names only, so the contents are checked separately.
    EXPECT_EQ(slurp(dir / "out.exr"), "the previous render");
}

// Each run holds two faults, a cut file and a plug-in path that does not exist, and the message
// must be about the file whichever is found first.
TEST(RenderErrors, AFileWhosePixelsCannotBeReadIsNamedBeforeAPlugInThatCannotBeLoaded)
{
    // The plug-in loads while the image's pixels are read; the file still comes first, as
    // the image and as the matte. Cut in half, the file's header reads and its pixels do not.
    TempDir dir;
    // Varied values from 0 to 96/97, for instance 82/97 at channel 1, x 2, y 3. They keep the
    // compressed pixels far larger than the header, so half the file ends among the pixels.
    auto ramp = [](int c, int x, int y) { return static_cast<float>((x * 7 + y * 13 + c * 29) % 97) / 97.0f; };
    writeFile(dir / "whole.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, {0, 0, 256, 256}, {0, 0, 256, 256}, ramp);
    const std::string bytes = slurp(dir / "whole.exr");
    std::ofstream(dir / "cut.exr", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    writeFile(dir / "img.exr", {"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, {0, 0, 256, 256}, {0, 0, 256, 256}, ramp);
    struct Case {
        const char* what;
        std::vector<std::string> files;
    };
    // In the second row the image is whole, so the fault is met only when the matte is read.
    const Case cases[] = {
        {"as the image", {"--img", dir / "cut.exr"}},
        {"as the matte", {"--img", dir / "img.exr", "--matte", dir / "cut.exr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.files;
        // none.so is never created, so loading it is bound to fail.
        args.insert(args.end(), {"--out", dir / "out.exr", "--plugin", dir / "none.so"});
        Result r = runTool(args, dir);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("zembrix-render: cannot read '" + dir / "cut.exr" + "': ", 0), 0u) << r.err;
        // Naming the file first is not enough; the plug-in's failure must not be reported after it
        // either.
        EXPECT_EQ(r.err.find("plug-in"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.exr"));
    }
}
