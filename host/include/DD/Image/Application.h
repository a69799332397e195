#pragma once

namespace DD {
namespace Image {

class Application {
public:
    // False in command-line renders.
    static bool IsGUIActive();
};

}  // namespace Image
}  // namespace DD
