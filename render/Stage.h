#pragma once

#include <functional>

#include "DD/Image/Op.h"

namespace zembrix {

// Whether a failing stage names running out of device memory in the node's error.
enum class OomVariant { No, Yes };

// Runs one guarded stretch of a render. On an exception of the standard family it prints
// the stage's message and the exception's text, raises the node's error (with
// " (out of GPU memory)" appended where `oom` allows it and the text says so) and
// returns false; the caller then releases what it holds and returns without writing.
bool runStage(DD::Image::Op& op, const char* message, OomVariant oom, const std::function<void()>& work);

// The error text a failing stage raises.
std::string stageErrorText(const char* message, OomVariant oom, const char* exceptionText);

}  // namespace zembrix
