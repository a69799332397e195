#pragma once

// The inpainting network variants, one table: the panel's name, the model library's getter
// and the network family its integrity check measures against, in the panel's order.

#include <cstdint>

#include "node/NetworkCheck.h"

namespace zembrix {

using NetworkGetter = const void* (*)(std::uint64_t* length);

struct Variant {
    const char* name;
    NetworkGetter getter;
    NetworkFamily family;
};

// The variant a `variant` knob value selects; null for a value outside the table.
const Variant* findVariant(int variant);

}  // namespace zembrix
