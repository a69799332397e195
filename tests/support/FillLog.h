#pragma once

// The lines the colour fill prints with debug on, as a regular expression (the timings vary).

namespace ztest {

inline constexpr const char* kFillLogLines =
    "Running the fill algorithm\n"
    "Allocated float memory\n"
    "Created tensor pointers\n"
    "Filled the float buffers\n"
    "    Fill contructor: [0-9]+ms\n"
    "    Filling one channel: [0-9]+ms\n"
    "    Total fill mask: [0-9]+ms\n"
    "Fill the tensor with the region filled float buffers\n"
    "Move the tensor to the GPU and scale up to full res\n";

}  // namespace ztest
