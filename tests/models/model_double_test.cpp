// The test double of ZembrixModels.so, loaded the way the plug-in's tests load
// it: RTLD_GLOBAL, before anything that needs the library.

#include "archive_builder.h"
#include "model_double.h"
#include "model_test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

using namespace zembrix::models::testing;
using zembrix::models::ModelDouble;

// The double is driven through ModelDouble, whose set replaces what one getter serves, calls
// counts the calls and reset undoes both. That state lives in the loaded library and is shared by
// the tests, so the fixture resets it before each one. Archives are fetched through the exported
// getters, looked up by suffix, just as a real caller would reach them.
const char* const kGetters[] = {"AAA", "BBB", "CCC", "DDD", "AA", "BB", "CC", "DD", "2x", "4x"};

// Opened on first use and kept open for the rest of the process, so the pointers resolved from it
// stay valid from test to test.
void* doubleLibrary() {
    static void* const handle = openLibrary(ZEMBRIX_MODEL_DOUBLE, RTLD_NOW | RTLD_GLOBAL);
    return handle;
}

class ModelDoubleTest : public ::testing::Test {
protected:
    void SetUp() override {
        control = ModelDouble::resolve(doubleLibrary());
        control.reset();
    }
    Served call(const std::string& suffix) { return serve(findGetter(doubleLibrary(), suffix)); }

    ModelDouble control;
};

TEST_F(ModelDoubleTest, ServesTheShippedArchivesUntilToldOtherwise) {
    for (const char* suffix : kGetters) {
        SCOPED_TRACE(suffix);
        const Served served = call(suffix);
        ASSERT_NE(served.bytes, nullptr);
        EXPECT_EQ(bytesOf(served).substr(0, 4), std::string("PK\x03\x04", 4));
    }
    // The same parameter counts that the tests of the real library expect of AAA and DD.
    EXPECT_EQ(parameterNames(loadArchive(bytesOf(call("AAA")))).size(), 533u);
    EXPECT_EQ(parameterNames(loadArchive(bytesOf(call("DD")))).size(), 281u);
}

TEST_F(ModelDoubleTest, ServesACopyOfWhatItIsHandedToThatGetterAlone) {
    std::string handed = "not an archive";
    const Served shippedBBB = call("BBB");
    ASSERT_EQ(control.set("AAA", handed.data(), handed.size()), 0);
    // Overwritten at the same length: a double that had kept the pointer would now serve x's.
    handed.assign(handed.size(), 'x');  // the caller's buffer may change or go away

    const Served served = call("AAA");
    EXPECT_EQ(bytesOf(served), "not an archive");
    EXPECT_EQ(call("BBB").bytes, shippedBBB.bytes);

    // The full function name works as well as its suffix.
    ASSERT_EQ(control.set("cv_get_model_BB", "abc", 2), 0);
    // Two of the three bytes were handed over, so the length given decides, not the terminating
    // null.
    EXPECT_EQ(bytesOf(call("BB")), "ab");
}

TEST_F(ModelDoubleTest, CanServeNothingOrAnEmptyArchive) {
    ASSERT_EQ(control.set("2x", nullptr, 0), 0);
    const Served nothing = call("2x");
    EXPECT_EQ(nothing.bytes, nullptr);
    EXPECT_EQ(nothing.size, 0u);

    // A valid pointer with length 0 is an archive without bytes; a null pointer, as above, is no
    // archive at all.
    ASSERT_EQ(control.set("4x", "PK", 0), 0);
    const Served empty = call("4x");
    EXPECT_NE(empty.bytes, nullptr);
    EXPECT_EQ(empty.size, 0u);
}

TEST_F(ModelDoubleTest, CountsCallsPerGetterUntilReset) {
    call("AAA");
    call("AAA");
    call("4x");
    EXPECT_EQ(control.calls("AAA"), 2);
    EXPECT_EQ(control.calls("cv_get_model_4x"), 1);
    EXPECT_EQ(control.calls("DD"), 0);

    // This call brings the count of CCC to 1, so reset has both a count and a replaced archive to
    // undo.
    const Served shipped = call("CCC");
    control.set("CCC", "x", 1);
    control.reset();
    EXPECT_EQ(control.calls("AAA"), 0);
    EXPECT_EQ(control.calls("CCC"), 0);
    EXPECT_EQ(call("CCC").bytes, shipped.bytes);
}

TEST_F(ModelDoubleTest, RefusesUnknownGetterNames) {
    EXPECT_EQ(control.set("EEE", "x", 1), -1);
    EXPECT_EQ(control.set("cv_get_model_", "x", 1), -1);
    EXPECT_EQ(control.set(nullptr, "x", 1), -1);
    // Suffixes are case-sensitive, and -1 keeps an unknown getter apart from one that was not
    // called, which gives 0.
    EXPECT_EQ(control.calls("aaa"), -1);
    EXPECT_EQ(control.calls(nullptr), -1);
}

TEST_F(ModelDoubleTest, ServesAFaultyArchiveMadeInMemory) {
    std::vector<std::string> names = zembrix::models::inpaintParameterNames(zembrix::models::Family::First);
    names.resize(101);
    const std::string bytes =
        zembrix::models::saveToBytes(zembrix::models::makeInpaintNetwork(names, zembrix::models::FillSettings{}));
    ASSERT_EQ(control.set("AAA", bytes.data(), bytes.size()), 0);
    EXPECT_EQ(parameterNames(loadArchive(bytesOf(call("AAA")))), names);
}

TEST_F(ModelDoubleTest, ALibraryLinkedAgainstZembrixModelsBindsToIt) {
    ASSERT_EQ(control.set("AAA", "from the double", 15), 0);
    // SetUp has already loaded the double, so the loader meets the consumer's dependency with it
    // by soname.
    void* consumer = openLibrary(ZEMBRIX_TEST_CONSUMER, RTLD_NOW | RTLD_LOCAL);
    const auto get = reinterpret_cast<Getter>(dlsym(consumer, "zembrix_consumer_get_AAA"));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(bytesOf(serve(get)), "from the double");
    // The count shows that the consumer's call reached this very instance.
    EXPECT_EQ(control.calls("AAA"), 1);
    dlclose(consumer);
}

}  // namespace
