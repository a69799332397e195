#pragma once

// The host's side of one operator: what the stand-in NDK keeps for it and records about
// it. Operators see only the forward declaration of Node; the in-process host and the
// tests read and set this directly.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "DD/Image/Knob.h"
#include "DD/Image/Op.h"
#include "DD/Image/OutputContext.h"

class Node {
public:
    std::string name;
    DD::Image::OutputContext context;
    std::vector<DD::Image::Op*> inputs;  // a null entry: the host gives no operator for that input
    std::vector<std::unique_ptr<DD::Image::Knob>> knobs;

    // Recorded calls.
    std::vector<std::string> errors;
    std::vector<double> progress;
    std::vector<std::chrono::steady_clock::time_point> progressTimes;  // when each progress value came
    mutable int abortPolls = 0;
    int abortAtPoll = 0;  // 0: never; k: the k-th poll and every later one report an abort
    int baseKnobChangedCalls = 0;
    int baseKnobChangedAnswer = 0;  // what the base Op::knob_changed returns
    int validateCalls = 0;
    int openCalls = 0;

    bool hasError() const { return !errors.empty(); }
    const std::string& lastError() const;
};

namespace zhost {

// Whether Application::IsGUIActive reports a GUI (false by default, as in a command-line render).
void setGUIActive(bool active);

// Counts of Op::operator new and Op::operator delete calls in this process.
struct OpAllocationCounts {
    long news;
    long deletes;
};
OpAllocationCounts opAllocationCounts();

// Registered operator classes, in registration order.
std::vector<const DD::Image::Op::Description*> registeredDescriptions();
const DD::Image::Op::Description* findDescription(const char* name);

}  // namespace zhost
