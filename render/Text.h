#pragma once

#include <sstream>
#include <string>

namespace zembrix {

// A value as its operator<< prints it (the host's channel and channel-set texts, sizes).
template <class T>
std::string textOf(const T& value)
{
    std::ostringstream o;
    o << value;
    return o.str();
}

}  // namespace zembrix
