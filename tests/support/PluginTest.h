#pragma once

// Shared set-up of the tests that drive the real plug-in file through the in-process host.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/Zembrix.h"
#include "render/Text.h"
#include "zhost/Host.h"

namespace ztest {

// The plug-in file, loaded once per test process.
inline const zhost::Plugin& plugin()
{
    static const zhost::Plugin p(ZEMBRIX_PLUGIN_FILE);
    return p;
}

using zembrix::textOf;

// A Zembrix node with its panel built, and its inputs.
class NodeTest : public ::testing::Test {
protected:
    NodeTest() : host(std::make_unique<zhost::HostNode>(plugin().find("Zembrix"), "Zembrix1")) { host->buildPanel(); }

    Zembrix& node() { return host->as<Zembrix>(); }
    // What the host records about the node.
    ::Node& hostNode() { return host->node(); }
    const std::vector<std::string>& errors() { return host->node().errors; }
    const std::vector<double>& progress() { return host->node().progress; }

    // Makes an input image, keeps it alive with the test and connects it.
    zhost::ImageSource& connect(int input, const DD::Image::Box& box, const DD::Image::ChannelSet& channels)
    {
        sources.push_back(std::make_unique<zhost::ImageSource>(box, channels));
        host->setInput(input, sources.back().get());
        return *sources.back();
    }
    zhost::ImageSource& connectPlaceholder(int input)
    {
        sources.push_back(zhost::ImageSource::placeholder());
        host->setInput(input, sources.back().get());
        return *sources.back();
    }

    std::vector<std::unique_ptr<zhost::ImageSource>> sources;  // outlive the node
    std::unique_ptr<zhost::HostNode> host;
};

}  // namespace ztest
