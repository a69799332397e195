// Opening the node through the host: what it loads from the model library, when, into
// which member, the check of the inpainting network, and how each failed load is reported.
#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/cuda.h>

#include <memory>
#include <string>
#include <vector>

#include "OpenTest.h"
#include "archive_builder.h"
#include "node/ArchiveCheck.h"
#include "node/MemAdapter.h"

using ztest::OpenTest;
using ztest::objectOf;
namespace models = zembrix::models;

namespace {

// Compared as whole strings with the node's error list, so a change of wording in the node must be
// made here as well.
const char* const kInpaintError = "Error loading the inpainting neural network model";
const char* const kCorrupt = "Loaded model is corrupt, please re-install";
// The eight inpainting variants and the two upscalers. A getter left out of this list would escape
// totalCalls, and "nothing else was loaded" would no longer be proven.
const char* const kAllGetters[] = {"AAA", "BBB", "CCC", "DDD", "AA", "BB", "CC", "DD", "2x", "4x"};

// Keeps the order in which the module reports its parameters. That order matters, because the
// network check looks at names by position.
std::vector<std::string> names(const torch::jit::Module& module)
{
    std::vector<std::string> list;
    for (const auto& parameter : module.named_parameters(/*recurse=*/true)) list.push_back(parameter.name);
    return list;
}

// Adds up the calls to all getters since the model double was last reset, so a test can show that
// no getter but the expected one was asked.
std::int64_t totalCalls()
{
    std::int64_t total = 0;
    for (const char* g : kAllGetters) total += ztest::modelDouble().calls(g);
    return total;
}

// True only if both settings hold: graph optimization off, and a fusion strategy of exactly one
// static entry with depth 0. They belong to TorchScript and not to the node, so other code can
// change them between two opens.
bool executorOptionsAsOpenSetsThem()
{
    const torch::jit::FusionStrategy expected{{torch::jit::FusionBehavior::STATIC, 0}};
    return !torch::jit::getGraphExecutorOptimize() && torch::jit::getFusionStrategy() == expected;
}

// Sets both options to something other than what open sets. Without this, the check after a second
// open would pass on what the first one left behind.
void disturbExecutorOptions()
{
    torch::jit::setGraphExecutorOptimize(true);
    torch::jit::FusionStrategy other{{torch::jit::FusionBehavior::DYNAMIC, 2}};
    torch::jit::setFusionStrategy(other);
}

// An inpainting network with exactly these parameter names, as archive bytes.
std::string archiveWith(const std::vector<std::string>& parameterNames)
{
    return models::saveToBytes(models::makeInpaintNetwork(parameterNames, models::FillSettings{}));
}

// The first line of what the loading says about these bytes: the archive check, then the
// loader itself.
std::string loaderComplaint(const void* bytes, std::uint64_t length)
{
    // Works out the expected text by running the same bytes through the loading steps, so the
    // tests need not spell out messages that belong to the library. The archive check comes first,
    // and its complaint wins when both would object.
    try {
        zembrix::checkArchive(bytes, length);
        torch::jit::load(std::make_shared<zembrix::MemAdapter>(bytes, length), c10::Device(c10::kCPU));
    } catch (const std::exception& e) {
        return ztest::firstLine(e.what());
    }
    // Stands in for a message when nothing was thrown, so bytes meant to be faulty but accepted
    // show up as a mismatch in the test.
    return "(the loader accepted the bytes)";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Loading when all is well.

TEST_F(OpenTest, FirstOpenLoadsTheDefaultVariantOnceOnTheCpuAndLaterOpensLoadNothing)
{
    EXPECT_EQ(open(), "");
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(calls("AAA"), 1);
    EXPECT_EQ(totalCalls(), 1);  // no upscaler at scale 1
    EXPECT_TRUE(executorOptionsAsOpenSetsThem());

    Zembrix& z = node();
    EXPECT_TRUE(z.inpaintModelLoaded);
    EXPECT_TRUE(z.movedToDevice);
    EXPECT_FALSE(z.upscale2xLoaded);
    EXPECT_FALSE(z.upscale4xLoaded);
    // The factor is 2 even with no upscaler loaded, so it does not show by itself that a network
    // is there; the two flags and the empty module do.
    EXPECT_EQ(z.upscaleFactor, 2);
    EXPECT_EQ(objectOf(z.model_upscale), nullptr);
    const std::vector<std::string> loaded = names(z.model_inpaint);
    EXPECT_EQ(loaded, models::inpaintParameterNames(models::Family::First));
    for (const auto& p : z.model_inpaint.parameters()) EXPECT_TRUE(p.device().is_cpu());

    // The address of the module's object serves as its identity: the same address after the second
    // open means the network was kept, not loaded again into the same member.
    const void* network = objectOf(z.model_inpaint);
    disturbExecutorOptions();
    EXPECT_EQ(open(), "");
    EXPECT_EQ(totalCalls(), 1);
    EXPECT_EQ(objectOf(z.model_inpaint), network);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(executorOptionsAsOpenSetsThem());  // set again, although nothing was loaded
    EXPECT_EQ(host->node().openCalls, 2);
}

TEST_F(OpenTest, AVariantChangeLoadsThatVariantAndChecksItAgainstItsOwnFamily)
{
    open();
    host->setKnob("variant", "DD");
    // The knob change alone clears the flag, before any open. The cleared flag is what makes the
    // next open load.
    EXPECT_FALSE(node().inpaintModelLoaded);
    EXPECT_EQ(open(), "");
    EXPECT_EQ(calls("DD"), 1);
    EXPECT_EQ(calls("AAA"), 1);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(node().inpaintModelLoaded);
    EXPECT_TRUE(node().movedToDevice);
    const std::vector<std::string> loaded = names(node().model_inpaint);
    // ASSERT, not EXPECT, because back() on the next line needs a list that is not empty.
    ASSERT_EQ(loaded.size(), 281u);
    EXPECT_EQ(loaded.back(), "generator.model.25.bias");

    // Every variant has its own getter.
    for (const char* name : {"AAA", "BBB", "CCC", "DDD", "AA", "BB", "CC", "DD"}) {
        SCOPED_TRACE(name);
        // Counted as a difference because AAA and DD have been asked for already. Each name in the
        // list differs from the one set before it, beginning with AAA after DD, so each pass is a
        // real change and costs one load.
        const std::int64_t before = calls(name);
        host->setKnob("variant", name);
        EXPECT_EQ(open(), "");
        EXPECT_EQ(calls(name), before + 1);
        EXPECT_TRUE(errors().empty());
    }
}

// A network whose parameters are right for the other family fails the check of the
// variant it is served as.
TEST_F(OpenTest, TheFamilyFollowsTheVariant)
{
    // Each row serves the family the variant does not want. Together they say that AAA and DDD
    // expect the first family, AA and DD the second.
    const struct {
        const char* variant;
        models::Family servedFamily;
    } cases[] = {{"DD", models::Family::First}, {"AAA", models::Family::Second}, {"DDD", models::Family::Second},
                 {"AA", models::Family::First}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        // A new node for each row starts with an empty error list, so exactly one message can be
        // expected. The network must be served before the open that fetches it.
        zhost::HostNode other(ztest::plugin().find("Zembrix"), "Zembrix2");
        other.buildPanel();
        other.setKnob("variant", c.variant);
        serve(c.variant, archiveWith(models::inpaintParameterNames(c.servedFamily)));
        other.open();
        EXPECT_EQ(other.node().errors, std::vector<std::string>{kCorrupt});
    }
}

// ---------------------------------------------------------------------------------------
// The upscaler slot.

TEST_F(OpenTest, TheUpscalerSlotFollowsTheScaleAsTyped)
{
    // The call counts are running totals, and each row starts from the state the row before it
    // left. Moving or adding a row changes the expected values of those after it.
    struct Step {
        const char* scale;
        bool upscale;
        const char* printed;  // with debug on
        std::int64_t calls2x, calls4x;
        bool loaded2x, loaded4x;
        int factor;
    };
    // From 0.5 up to but not including 1 the slot wants the 2x network, from 0.2 up to but not
    // including 0.5 the 4x; elsewhere it is left alone. In the last row calls2x goes from 1 to 2,
    // because loading the 4x at 0.49 had replaced the first 2x.
    const Step walk[] = {
        {"1", true, "", 0, 0, false, false, 2},
        {"0.5", true, "Loaded the 2x upscale model\n", 1, 0, true, false, 2},
        {"0.99", true, "", 1, 0, true, false, 2},
        {"0.49", true, "Loaded the 4x upscale model\n", 1, 1, false, true, 4},
        {"0.25", true, "", 1, 1, false, true, 4},
        {"0.2", true, "", 1, 1, false, true, 4},
        {"0.19", true, "", 1, 1, false, true, 4},  // too small for either: the slot keeps the 4x
        {"0.6", false, "", 1, 1, false, true, 4},  // upscaling off: nothing changes
        {"1", true, "", 1, 1, false, true, 4},
        {"0.6", true, "Loaded the 2x upscale model\n", 2, 1, true, false, 2},  // one slot: reloaded
    };
    // The "Loaded the ..." lines are printed only with debug on, and they show at which step a
    // load happened.
    host->setKnob("debug", "true");
    for (const Step& step : walk) {
        SCOPED_TRACE(std::string("scale ") + step.scale + (step.upscale ? "" : ", upscaling off"));
        host->setKnob("process_scale", step.scale);
        host->setKnob("qvr_upscale", step.upscale ? "true" : "false");
        EXPECT_EQ(open(), step.printed);
        EXPECT_EQ(calls("2x"), step.calls2x);
        EXPECT_EQ(calls("4x"), step.calls4x);
        EXPECT_EQ(node().upscale2xLoaded, step.loaded2x);
        EXPECT_EQ(node().upscale4xLoaded, step.loaded4x);
        EXPECT_EQ(node().upscaleFactor, step.factor);
        EXPECT_EQ(calls("AAA"), 1);
        EXPECT_TRUE(errors().empty());
    }

    // The slot holds the network of the factor it reports.
    at::Tensor patch = torch::rand({1, 3, 5, 7});
    // The last step ended on the 2x network, so 5 by 7 must become 10 by 14. Two different sides
    // would also expose swapped dimensions.
    at::Tensor out = node().model_upscale.forward({patch}).toTensor();
    EXPECT_EQ(out.sizes(), at::IntArrayRef({1, 3, 10, 14}));
    host->setKnob("debug", "false");
}

// A NaN scale is in neither range either (the render then fails before any upscaling).
TEST_F(OpenTest, AFirstOpenBelowTheUpscalersRangeLoadsNoUpscaler)
{
    // Both scales run on the same node, which works because neither fills the slot. NaN compares
    // false with any bound, so it falls through both range tests just as 0.19 does.
    for (const char* scale : {"0.19", "nan"}) {
        SCOPED_TRACE(scale);
        host->setKnob("process_scale", scale);
        EXPECT_EQ(open(), "");
        EXPECT_TRUE(errors().empty());
        EXPECT_EQ(calls("2x") + calls("4x"), 0);
        EXPECT_FALSE(node().upscale2xLoaded);
        EXPECT_FALSE(node().upscale4xLoaded);
        EXPECT_EQ(objectOf(node().model_upscale), nullptr);
        EXPECT_EQ(node().upscaleFactor, 2);
    }
}

// ---------------------------------------------------------------------------------------
// Failed loads.

enum class Fault { Garbage, ZeroLength, Truncated, NullPointer };

// The scale has to make open ask for the faulty getter: 0.3 reaches the 4x and 0.5 the 2x, while
// the inpainting network is fetched at any scale. The message is the first line printed and also
// the error raised.
struct LoadFailureCase {
    const char* name;
    const char* getter;
    const char* scale;
    Fault fault;
    const char* message;
};

// Joins the host fixture with a table row, so each fault runs as a test of its own with a fresh
// node.
class OpenFailureTest : public OpenTest, public ::testing::WithParamInterface<LoadFailureCase> {
protected:
    // Serves the fault through the getter; returns the first line the loader prints for it.
    std::string serveFault(const LoadFailureCase& c)
    {
        // Each branch gives the model double and loaderComplaint the same bytes and the same
        // length; otherwise the expected complaint would belong to a different fault.
        switch (c.fault) {
        case Fault::Garbage: {
            const std::string garbage(4096, '\x5a');
            serve(c.getter, garbage);
            return loaderComplaint(garbage.data(), garbage.size());
        }
        case Fault::ZeroLength:
            // A real archive, reported as empty.
            EXPECT_EQ(ztest::modelDouble().set(c.getter, "PK\x03\x04", 0), 0);
            // The pointer leads to the signature that opens a ZIP file, but the length is 0, so
            // the outcome has to follow from the length and not from the bytes.
            return loaderComplaint("PK\x03\x04", 0);
        case Fault::Truncated: {
            // The good bytes are fetched before serve replaces them. A ZIP archive keeps its
            // directory at the end, so the first half still begins properly but has lost its
            // index.
            const std::string whole = ztest::servedBytes(c.getter);
            const std::string half = whole.substr(0, whole.size() / 2);
            serve(c.getter, half);
            return loaderComplaint(half.data(), half.size());
        }
        case Fault::NullPointer:
            EXPECT_EQ(ztest::modelDouble().set(c.getter, nullptr, 4096), 0);
            return loaderComplaint(nullptr, 4096);
        }
        // The four cases all return, so this is reached only by a value outside the enum.
        return "";
    }
};

// Two inpainting rows use scales at which an upscaler is wanted too, 0.5 and 0.3. They show that a
// failed inpainting load ends open before the upscaler getters are asked.
const LoadFailureCase kLoadFailures[] = {
    {"InpaintGarbage", "AAA", "1", Fault::Garbage, "Error loading the inpainting neural network model"},
    {"InpaintZeroLength", "AAA", "0.5", Fault::ZeroLength, "Error loading the inpainting neural network model"},
    {"InpaintTruncated", "AAA", "0.3", Fault::Truncated, "Error loading the inpainting neural network model"},
    {"InpaintNullPointer", "AAA", "1", Fault::NullPointer, "Error loading the inpainting neural network model"},
    {"Upscale2xGarbage", "2x", "0.5", Fault::Garbage, "Error loading the upscale 2x neural network model"},
    {"Upscale2xTruncated", "2x", "0.75", Fault::Truncated, "Error loading the upscale 2x neural network model"},
    {"Upscale4xGarbage", "4x", "0.3", Fault::Garbage, "Error loading the upscale 4x neural network model"},
    {"Upscale4xZeroLength", "4x", "0.2", Fault::ZeroLength, "Error loading the upscale 4x neural network model"},
    {"Upscale4xNullPointer", "4x", "0.49", Fault::NullPointer, "Error loading the upscale 4x neural network model"},
};

// googletest finds this by the argument's type and prints the row's name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, OpenFailureTest, ::testing::ValuesIn(kLoadFailures),
                         [](const ::testing::TestParamInfo<LoadFailureCase>& row) { return row.param.name; });

TEST_P(OpenFailureTest, IsPrintedRaisedAndRetriedByTheNextOpen)
{
    const LoadFailureCase& c = GetParam();
    const bool inpaint = std::string(c.getter) == "AAA";
    host->setKnob("process_scale", c.scale);
    const std::string complaint = serveFault(c);
    // Read after the fault is in place, so the difference counts only what open itself asks for.
    const std::int64_t before = calls(c.getter);

    const std::string printed = open();
    // rfind with position 0 asks whether the text starts this way. The rest is left open, because
    // the loader's message can run over several lines and only its first is known here.
    EXPECT_EQ(printed.rfind(std::string(c.message) + "\n" + complaint + "\n", 0), 0u) << printed;
    EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    EXPECT_EQ(calls(c.getter), before + 1);

    Zembrix& z = node();
    EXPECT_FALSE(z.movedToDevice);  // open ended at once
    EXPECT_FALSE(z.upscale2xLoaded);
    EXPECT_FALSE(z.upscale4xLoaded);
    EXPECT_EQ(z.upscaleFactor, 2);
    EXPECT_EQ(objectOf(z.model_upscale), nullptr);
    if (inpaint) {
        EXPECT_FALSE(z.inpaintModelLoaded);
        EXPECT_EQ(objectOf(z.model_inpaint), nullptr);
        EXPECT_EQ(calls("2x") + calls("4x"), 0);
    } else {
        // The inpainting network is loaded before the upscaler, so it stays loaded when the
        // upscaler fails, and the retry need not fetch it again.
        EXPECT_TRUE(z.inpaintModelLoaded);
    }

    // The library is whole again: the next open loads what failed and finishes.
    ztest::modelDouble().reset();
    EXPECT_EQ(open(), "");
    // The reset also clears the counts, so this is 1 and not before + 2.
    EXPECT_EQ(calls(c.getter), 1);
    // The node's error list keeps its old entry, so a size of 1 means the second open added none.
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_TRUE(z.inpaintModelLoaded);
    EXPECT_TRUE(z.movedToDevice);
    EXPECT_NE(objectOf(z.model_inpaint), nullptr);
    if (!inpaint) {
        const bool is4x = std::string(c.getter) == "4x";
        EXPECT_NE(objectOf(z.model_upscale), nullptr);
        // One slot serves both factors, so exactly one of the two flags may be set.
        EXPECT_EQ(z.upscale2xLoaded, !is4x);
        EXPECT_EQ(z.upscale4xLoaded, is4x);
        EXPECT_EQ(z.upscaleFactor, is4x ? 4 : 2);
    }
}

TEST_F(OpenTest, AFailedVariantChangeKeepsTheNetworkLoadedBefore)
{
    open();
    // Taken while the default network is in place, to tell later whether the failed load touched
    // the member.
    const void* before = objectOf(node().model_inpaint);
    host->setKnob("variant", "DD");
    serve("DD", "not an archive");
    const std::string printed = open();
    EXPECT_EQ(printed.rfind(std::string(kInpaintError) + "\n", 0), 0u) << printed;
    EXPECT_EQ(errors(), std::vector<std::string>{kInpaintError});
    EXPECT_FALSE(node().inpaintModelLoaded);
    // Flag and network part ways here: the flag says that the chosen variant is not loaded, yet
    // the member still holds the earlier one. Code that uses the network must go by the flag, not
    // by whether the member is empty.
    EXPECT_EQ(objectOf(node().model_inpaint), before);
    // Still true from the first open. A failed load does not take it back; it stays false only
    // when no earlier open got that far.
    EXPECT_TRUE(node().movedToDevice);
}

TEST_F(OpenTest, AVariantWithoutANetworkIsAFailedLoadNotACrash)
{
    // There are eight variants, numbered from 0, so 8 is the first value past the end, -1 the last
    // one before the start, and 1000000 lies far outside.
    for (const char* variant : {"8", "-1", "1000000"}) {
        SCOPED_TRACE(variant);
        zhost::HostNode other(ztest::plugin().find("Zembrix"), "Zembrix2");
        other.buildPanel();
        other.setKnob("variant", variant);
        // This node is not the fixture's, so its output is captured by hand. The whole text is
        // compared, which rules out a further complaint from the archive check or the loader.
        testing::internal::CaptureStdout();
        other.open();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kInpaintError) + "\n" +
                                                              "no inpainting network for variant " + variant + "\n");
        EXPECT_EQ(other.node().errors, std::vector<std::string>{kInpaintError});
        EXPECT_FALSE(other.as<Zembrix>().inpaintModelLoaded);
    }
    // The number is refused before any getter is chosen, so the model library is never asked.
    EXPECT_EQ(totalCalls(), 0);
}

// ---------------------------------------------------------------------------------------
// The check of the inpainting network.

TEST_F(OpenTest, ANetworkThatFailsTheCheckIsReportedOnceAndStaysInUse)
{
    std::vector<std::string> wrong = models::inpaintParameterNames(models::Family::First);
    // Index 100 is one of the three positions the check looks at, and the count stays right, so
    // this single name decides the result.
    wrong[100] = "generator.model.8.conv1.ffc.convl2x.weight";
    serve("AAA", archiveWith(wrong));

    // A failed check is not a failed load: it raises an error but prints nothing, and open carries
    // on to the device step.
    EXPECT_EQ(open(), "");  // nothing printed
    EXPECT_EQ(errors(), std::vector<std::string>{kCorrupt});
    EXPECT_TRUE(node().inpaintModelLoaded);
    EXPECT_TRUE(node().movedToDevice);
    EXPECT_EQ(names(node().model_inpaint), wrong);

    // The loaded flag stays set, so these opens neither load nor check again. That is why the
    // error is not repeated.
    open();
    open();
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(calls("AAA"), 1);

    // A new load is checked afresh.
    host->setKnob("variant", "BBB");
    serve("BBB", archiveWith(wrong));
    open();
    EXPECT_EQ(errors(), (std::vector<std::string>{kCorrupt, kCorrupt}));
    host->setKnob("variant", "CCC");
    // CCC is served its own good network, so the size stays at the two errors already collected.
    open();
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(OpenTest, ANetworkOf101ParametersFailsTheCheck)
{
    std::vector<std::string> short101 = models::inpaintParameterNames(models::Family::First);
    // With 101 names, index 100 is also the last, so the name set below is at both checked
    // positions. It fits the last but not the one at 100, and the count is wrong as well.
    short101.resize(101);
    short101.back() = "generator.model.34.bias";  // the last name where the check expects it
    serve("AAA", archiveWith(short101));
    EXPECT_EQ(open(), "");
    EXPECT_EQ(errors(), std::vector<std::string>{kCorrupt});
    EXPECT_TRUE(node().inpaintModelLoaded);
}

// ---------------------------------------------------------------------------------------
// The device on a machine without CUDA.

// The override is read only when CUDA is in use: without it, any text, even one naming
// no device, leaves the node on the CPU, silently, with debug on too.
TEST_F(OpenTest, WithoutCudaTheOverrideIsNotRead)
{
    // With a CUDA device the override would be read, and "-2" would then be an invalid device, so
    // the expectations below hold only without one.
    if (torch::cuda::is_available()) GTEST_SKIP() << "a CUDA device is present";
    host->setKnob("debug", "true");
    for (const char* text : {"2", "-2", "300", "99999999999"}) {
        SCOPED_TRACE(text);
        setenv(zembrix::kGpuIndexVariable, text, 1);
        // After the first pass the variant is AAA already. Going by way of BB makes it a change
        // again, so each open really loads and decides on the device with the new text in place.
        host->setKnob("variant", "BB");
        host->setKnob("variant", "AAA");
        EXPECT_EQ(open(), "");
        EXPECT_TRUE(errors().empty());
        EXPECT_TRUE(node().inpaintModelLoaded);
        for (const auto& p : node().model_inpaint.parameters()) EXPECT_TRUE(p.device().is_cpu());
    }
    host->setKnob("debug", "false");
}
