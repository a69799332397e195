#pragma once

// Small TorchScript networks made in memory, for tests that need a network with a
// known answer or a known failure.

#include <string>

#include <torch/script.h>

namespace ztest {

// A module whose methods are the given TorchScript source, e.g.
//   "def forward(self, image, mask):\n    return image\n"
inline torch::jit::Module scriptModule(const std::string& source)
{
    torch::jit::Module m("TestNetwork");
    m.define(source);
    return m;
}

// Inpainting networks: the image back unchanged; and one that raises with a given text.
inline torch::jit::Module identityInpaint()
{
    return scriptModule("def forward(self, image, mask):\n    return image\n");
}

inline torch::jit::Module failingNetwork(const std::string& message, int inputs = 2)
{
    const std::string args = inputs == 2 ? "self, image, mask" : "self, patch";
    const std::string first = inputs == 2 ? "image" : "patch";
    return scriptModule("def forward(" + args + "):\n    assert False, \"" + message + "\"\n    return " + first + "\n");
}

// An upscaler by f: nearest-neighbour repeat, so placement is easy to check.
inline torch::jit::Module repeatUpscale(int f)
{
    std::string s = std::to_string(f);
    return scriptModule("def forward(self, patch):\n    return patch.repeat_interleave(" + s +
                        ", dim=2).repeat_interleave(" + s + ", dim=3)\n");
}

}  // namespace ztest

namespace ztest {

// An inpainting network that keeps its last two inputs (attributes "image" and "mask")
// and answers with the image, so a test can see exactly what the node fed it.
inline torch::jit::Module recordingInpaint()
{
    torch::jit::Module m("RecordingNetwork");
    m.register_attribute("image", c10::TensorType::get(), at::zeros({1}), false);
    m.register_attribute("mask", c10::TensorType::get(), at::zeros({1}), false);
    m.register_attribute("calls", c10::IntType::get(), 0, false);
    m.define(
        "def forward(self, image, mask):\n"
        "    self.image = image\n"
        "    self.mask = mask\n"
        "    self.calls = self.calls + 1\n"
        "    return image\n");
    return m;
}

}  // namespace ztest
