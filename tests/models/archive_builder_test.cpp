// The network builder that tests use to make archives of their own, faulty
// ones included: what it saves must load with exactly the parameter list asked
// for, in that order.

#include "archive_builder.h"
#include "model_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zembrix::models;
using zembrix::models::testing::loadArchive;
using zembrix::models::testing::parameterNames;

// Each list of dotted names goes through makeInpaintNetwork, saveToBytes and loadArchive, and
// parameterNames then reads it back for comparison. The two helpers derive faulty lists from the
// first family's names, one by replacing index 100, the other by cutting the list short. Lists
// that a module tree cannot give back in the same order must be refused with
// std::invalid_argument.
std::vector<std::string> firstFamilyWithIndex100(const std::string& name) {
    std::vector<std::string> names = inpaintParameterNames(Family::First);
    names[100] = name;
    return names;
}

std::vector<std::string> firstFamilyCutTo(std::size_t count) {
    std::vector<std::string> names = inpaintParameterNames(Family::First);
    names.resize(count);
    return names;
}

struct TreeCase {
    const char* name;
    std::vector<std::string> parameters;
};

const TreeCase kTreeCases[] = {
    {"nested, leaves around a submodule", {"a.x", "a.b.y", "a.b.z", "a.w", "c", "d.e.f"}},
    {"numbered submodules", {"m.1.weight", "m.1.bias", "m.10.weight", "m.2.weight"}},
    {"same shape in many places", {"p.0.weight", "p.0.bias", "p.1.weight", "p.1.bias", "q.weight", "q.bias"}},
    {"first family, name at index 100 wrong", firstFamilyWithIndex100("generator.model.8.conv1.ffc.convl2x.weight")},
    {"first family cut to 101", firstFamilyCutTo(101)},
    {"no parameters", {}},
};

TEST(ArchiveBuilder, SavesExactlyTheParameterListAskedFor) {
    for (const TreeCase& tree : kTreeCases) {
        SCOPED_TRACE(tree.name);
        const torch::jit::Module saved = makeInpaintNetwork(tree.parameters, FillSettings{});
        EXPECT_EQ(parameterNames(loadArchive(saveToBytes(saved))), tree.parameters);
    }
}

TEST(ArchiveBuilder, AFaultyNetworkStillRuns) {
    torch::jit::Module network = loadArchive(saveToBytes(makeInpaintNetwork(firstFamilyCutTo(101), FillSettings{})));
    torch::NoGradGuard noGrad;
    // The mask is all ones, so no pixel is known; only the shape of the result is checked.
    const at::Tensor out = network.forward({torch::rand({1, 3, 8, 8}), torch::ones({1, 1, 8, 8})}).toTensor();
    EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, 3, 8, 8}));
}

TEST(ArchiveBuilder, RefusesListsItCannotReproduce) {
    // In the first case b closes a, so a.z would be listed next to a.x after loading and the order
    // asked for would be lost.
    const TreeCase refused[] = {
        {"a submodule entered twice", {"a.x", "b.y", "a.z"}},
        {"a name given twice", {"a.x", "a.x"}},
        {"a parameter and a submodule of one name", {"a.x", "a.x.y"}},
        {"an empty component", {"a..x"}},
        {"a name of the network's settings", {"smoothing"}},
    };
    for (const TreeCase& tree : refused) {
        SCOPED_TRACE(tree.name);
        EXPECT_THROW(makeInpaintNetwork(tree.parameters, FillSettings{}), std::invalid_argument);
    }
}

}  // namespace
