#pragma once

// The render's stages called directly: a settings struct to fill, the networks, the kernel
// cache and a fake host that records what the stages report. No node is involved.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render/Context.h"
#include "render/Settings.h"
#include "render/Stage.h"
#include "zhost/Host.h"

namespace ztest {

// Records errors and progress; inputs are in-memory images; the device is the CPU.
class FakeRenderHost final : public zembrix::RenderHost {
public:
    DD::Image::Iop* imageInput = nullptr;
    DD::Image::Iop* matteInput = nullptr;
    std::vector<std::string> errors;
    std::vector<double> reported;
    // Every poll is counted; from poll number abortAtPoll on (counted from 1) each one
    // reports an abort, never with 0.
    int abortPolls = 0;
    int abortAtPoll = 0;

    DD::Image::Iop* image() override { return imageInput; }
    DD::Image::Iop* matte() override { return matteInput; }
    void error(const std::string& message) override { errors.push_back(message); }
    bool aborted() override { return ++abortPolls >= abortAtPoll && abortAtPoll > 0; }
    void progress(double fraction) override { reported.push_back(fraction); }
    std::optional<c10::Device> device() override { return c10::Device(c10::kCPU); }
    std::string nodeName() override { return "Zembrix1"; }

    bool hasError() const { return !errors.empty(); }
    std::string lastError() const { return errors.empty() ? std::string() : errors.back(); }
};

class StageTest : public ::testing::Test {
protected:
    // The context as the settings now ask: the debug stream follows settings.debug.
    zembrix::RenderContext& ctx()
    {
        context_.debug = settings.debug ? &std::cout : nullptr;
        return context_;
    }
    static bool done(zembrix::StageOutcome o) { return o == zembrix::StageOutcome::Done; }

    const std::vector<std::string>& errors() const { return host.errors; }
    const std::vector<double>& progress() const { return host.reported; }

    // Makes an input image (0: the image, 1: the matte), kept alive with the test.
    zhost::ImageSource& connect(int input, const DD::Image::Box& box, const DD::Image::ChannelSet& channels)
    {
        sources.push_back(std::make_unique<zhost::ImageSource>(box, channels));
        (input == 0 ? host.imageInput : host.matteInput) = sources.back().get();
        return *sources.back();
    }

    zembrix::RenderSettings settings;
    zembrix::Networks networks;
    zembrix::GaussianKernelCache kernels;
    FakeRenderHost host;
    std::vector<std::unique_ptr<zhost::ImageSource>> sources;

private:
    zembrix::RenderContext context_{host, nullptr, networks, kernels};
};

}  // namespace ztest
