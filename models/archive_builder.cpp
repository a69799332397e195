#include "archive_builder.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zembrix::models {
namespace {

// A masked push-pull fill over the (log-encoded) image. The pull pass halves
// mask-weighted colour sums and the known-pixel weights down to a single
// pixel; the push pass walks back up, blending at every level the level's own
// normalised colour (trusted as far as its pixels are known) with the
// bilinearly enlarged estimate from the level above, then relaxes the
// untrusted part towards its 3x3 neighbourhood mean for a few sweeps. The
// work is O(pixels x sweeps) whatever the hole size, so 4K regions stay
// cheap. Known pixels are returned bit for bit, which the colour-matching
// pass relies on when it runs with an empty mask; a non-finite pixel (a NaN
// in the plate, often the very thing being painted out) counts as unknown so
// that it cannot spread through the pyramid.
const char* const kInpaintForward = R"JIT(
def forward(self, image: Tensor, mask: Tensor) -> Tensor:
    hole = torch.clamp(mask, 0.0, 1.0)
    finite = torch.all(torch.isfinite(image), 1, True)
    known = torch.where(finite, 1.0 - hole, torch.zeros_like(hole))
    sums = [torch.where(known > 0.0, image, torch.zeros_like(image)) * known]
    weights = [known]
    while sums[-1].size(2) > 1 or sums[-1].size(3) > 1:
        sums.append(torch.avg_pool2d(sums[-1], [2, 2], [2, 2], [0, 0], True))
        weights.append(torch.avg_pool2d(weights[-1], [2, 2], [2, 2], [0, 0], True))
    top = len(sums) - 1
    fill = sums[top] / torch.clamp_min(weights[top], 1e-20)
    for level in range(top - 1, -1, -1):
        weight = weights[level]
        trust = torch.clamp(weight * self.sharpness, 0.0, 1.0)
        keep = 1.0 - trust
        anchored = trust * (sums[level] / torch.clamp_min(weight, 1e-20))
        enlarged = torch.upsample_bilinear2d(fill, [weight.size(2), weight.size(3)], False)
        fill = anchored + keep * enlarged
        for sweep in range(self.smoothing):
            fill = anchored + keep * torch.avg_pool2d(fill, [3, 3], [1, 1], [1, 1], False, False)
    return torch.where(hole > 0.0, fill, image)
)JIT";

// Bicubic (not bilinear) so that the neural path visibly differs from the
// node's bilinear fallback while staying smooth.
const char* const kUpscaleForward = R"JIT(
def forward(self, patch: Tensor) -> Tensor:
    size = [patch.size(2) * self.factor, patch.size(3) * self.factor]
    return torch.upsample_bicubic2d(patch, size, False)
)JIT";

std::vector<std::string> splitDotted(const std::string& name) {
    std::vector<std::string> atoms;
    std::string::size_type start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        atoms.push_back(name.substr(start, dot - start));
        if (atoms.back().empty())
            throw std::invalid_argument("empty component in parameter name '" + name + "'");
        if (dot == std::string::npos)
            return atoms;
        start = dot + 1;
    }
}

// The submodule tree that a list of dotted parameter names describes, children
// in the order of first mention.
struct TreeNode {
    std::string name;
    bool isParameter = false;
    std::vector<TreeNode> children;
};

bool hasChild(const TreeNode& node, const std::string& name) {
    return std::any_of(node.children.begin(), node.children.end(),
                       [&name](const TreeNode& child) { return child.name == name; });
}

TreeNode parseTree(const std::vector<std::string>& dottedNames) {
    TreeNode root;
    for (const std::string& name : dottedNames) {
        const std::vector<std::string> atoms = splitDotted(name);
        TreeNode* node = &root;
        for (std::size_t i = 0; i + 1 < atoms.size(); ++i) {
            // Only the submodule entered last may be entered again: an
            // earlier one would list its parameters out of the given order.
            if (!node->children.empty() && !node->children.back().isParameter &&
                node->children.back().name == atoms[i]) {
                node = &node->children.back();
                continue;
            }
            if (hasChild(*node, atoms[i]))
                throw std::invalid_argument("parameter names under '" + atoms[i] + "' are not contiguous (at '" +
                                            name + "')");
            node->children.push_back(TreeNode{atoms[i], false, {}});
            node = &node->children.back();
        }
        if (hasChild(*node, atoms.back()))
            throw std::invalid_argument("parameter name '" + name + "' is given twice or names a submodule");
        node->children.push_back(TreeNode{atoms.back(), true, {}});
    }
    return root;
}

std::string signature(const TreeNode& node) {
    std::string text;
    for (const TreeNode& child : node.children)
        text += child.name + (child.isParameter ? std::string(";") : "{" + signature(child) + "}");
    return text;
}

// Builds the submodules of one tree. Submodules of the same shape share one
// class, which keeps the archive's code to a handful of classes, and every
// parameter is a one-element view of a single storage, which keeps its data
// to one record.
class TreeBuilder {
public:
    TreeBuilder(std::shared_ptr<torch::jit::CompilationUnit> unit, std::int64_t parameterCount)
        : unit_(std::move(unit)), storage_(torch::zeros({parameterCount})) {}

    void fill(torch::jit::Module& module, const TreeNode& node) {
        for (const TreeNode& child : node.children) {
            if (child.isParameter) {
                at::Tensor value = storage_.narrow(0, next_++, 1);
                // Weights of one and biases of zero: identity layers, should
                // anyone look at them.
                if (child.name == "weight")
                    value.fill_(1.0f);
                module.register_parameter(child.name, value, /*is_buffer=*/false);
                continue;
            }
            const std::string shape = signature(child);
            const auto known = types_.find(shape);
            torch::jit::Module submodule = known != types_.end()
                                               ? torch::jit::Module(unit_, known->second)
                                               : torch::jit::Module(newClassName(child), unit_, true);
            fill(submodule, child);
            if (known == types_.end())
                types_.emplace(shape, submodule.type());
            module.register_module(child.name, submodule);
        }
    }

private:
    // Classes are named by what they hold ("WeightBias"), not by where the
    // first of them sits, since one class serves many places.
    std::string newClassName(const TreeNode& node) {
        std::string base;
        for (const TreeNode& child : node.children) {
            if (!child.isParameter) {
                base = "Block";
                break;
            }
            std::string part = child.name;
            part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
            base += part;
        }
        for (char& c : base)
            if (std::isalnum(static_cast<unsigned char>(c)) == 0)
                c = '_';
        if (std::isalpha(static_cast<unsigned char>(base[0])) == 0)
            base = "Leaf" + base;
        const int uses = uses_[base]++;
        return "__torch__.zembrix." + (uses == 0 ? base : base + std::to_string(uses));
    }

    std::shared_ptr<torch::jit::CompilationUnit> unit_;
    at::Tensor storage_;
    std::int64_t next_ = 0;
    std::map<std::string, c10::ClassTypePtr> types_;
    std::map<std::string, int> uses_;
};

torch::jit::Module newRoot(const char* name) {
    return torch::jit::Module(std::string("__torch__.zembrix.") + name,
                              std::make_shared<torch::jit::CompilationUnit>(), false);
}

void addLeaves(std::vector<std::string>& names, const std::string& prefix,
               std::initializer_list<const char*> leaves) {
    for (const char* leaf : leaves)
        names.push_back(prefix + leaf);
}

}  // namespace

std::vector<std::string> inpaintParameterNames(Family family) {
    // The node accepts an inpainting network only with its family's
    // parameter count and the names at index 0, 100 and the last index; this
    // tree is laid out to meet them. generator.model.N: a stem and three
    // downsampling stages (1-4), then
    // residual blocks of two fast-Fourier units each, a merge (no
    // parameters), three upsampling stages of convolution, norm and
    // activation, a pad and the output convolution. The families differ in
    // the number of residual blocks, which moves the output convolution's
    // index.
    const int blocks = family == Family::First ? 18 : 9;
    const std::string model = "generator.model.";
    std::vector<std::string> names;

    for (int stage = 1; stage <= 3; ++stage)
        addLeaves(names, model + std::to_string(stage) + ".", {"ffc.convl2l.weight", "bn_l.weight", "bn_l.bias"});
    addLeaves(names, model + "4.",
              {"ffc.convl2l.weight", "ffc.convl2g.weight", "bn_l.weight", "bn_l.bias", "bn_g.weight", "bn_g.bias"});

    for (int block = 0; block < blocks; ++block) {
        for (const char* unit : {"conv1", "conv2"}) {
            addLeaves(names, model + std::to_string(5 + block) + "." + unit + ".",
                      {"ffc.convl2l.weight", "ffc.convl2g.weight", "ffc.convg2l.weight",
                       "ffc.convg2g.conv1.weight", "ffc.convg2g.conv1_bn.weight", "ffc.convg2g.conv1_bn.bias",
                       "ffc.convg2g.spectral.weight", "ffc.convg2g.spectral_bn.weight",
                       "ffc.convg2g.spectral_bn.bias", "ffc.convg2g.conv2.weight", "bn_l.weight", "bn_l.bias",
                       "bn_g.weight", "bn_g.bias"});
        }
    }

    const int merge = 5 + blocks;
    for (int stage = 0; stage < 3; ++stage) {
        addLeaves(names, model + std::to_string(merge + 1 + 3 * stage) + ".", {"weight", "bias"});
        addLeaves(names, model + std::to_string(merge + 2 + 3 * stage) + ".", {"weight", "bias"});
    }
    addLeaves(names, model + std::to_string(merge + 11) + ".", {"weight", "bias"});
    return names;
}

const std::vector<InpaintVariant>& inpaintVariants() {
    // Each variant fills a little differently; the smaller family, standing
    // for the cheaper networks, relaxes less.
    static const std::vector<InpaintVariant> variants = {
        {"AAA", Family::First, {4, 2.0}},  {"BBB", Family::First, {8, 1.0}},
        {"CCC", Family::First, {2, 4.0}},  {"DDD", Family::First, {0, 1.0}},
        {"AA", Family::Second, {2, 2.0}},  {"BB", Family::Second, {4, 1.0}},
        {"CC", Family::Second, {1, 4.0}},  {"DD", Family::Second, {0, 2.0}},
    };
    return variants;
}

void addParameterTree(torch::jit::Module& root, const std::vector<std::string>& dottedNames) {
    const TreeNode tree = parseTree(dottedNames);
    for (const TreeNode& child : tree.children)
        if (root.hasattr(child.name))
            throw std::invalid_argument("'" + child.name + "' clashes with an attribute of the network");
    TreeBuilder builder(root.type()->compilation_unit(), static_cast<std::int64_t>(dottedNames.size()));
    builder.fill(root, tree);
}

torch::jit::Module makeInpaintNetwork(const std::vector<std::string>& parameterNames,
                                      const FillSettings& settings) {
    torch::jit::Module network = newRoot("InpaintingNetwork");
    network.register_attribute("smoothing", c10::IntType::get(), settings.smoothing);
    network.register_attribute("sharpness", c10::FloatType::get(), settings.sharpness);
    addParameterTree(network, parameterNames);
    network.define(kInpaintForward);
    network.eval();
    return network;
}

torch::jit::Module makeInpaintNetwork(const InpaintVariant& variant) {
    return makeInpaintNetwork(inpaintParameterNames(variant.family), variant.settings);
}

torch::jit::Module makeUpscaleNetwork(std::int64_t factor) {
    torch::jit::Module network = newRoot("UpscalingNetwork");
    network.register_attribute("factor", c10::IntType::get(), factor);
    network.define(kUpscaleForward);
    network.eval();
    return network;
}

std::string saveToBytes(const torch::jit::Module& module) {
    std::ostringstream out;
    module.save(out);
    return out.str();
}

}  // namespace zembrix::models
