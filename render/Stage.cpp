#include "render/Stage.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace zembrix {

std::string stageErrorText(const char* message, OomVariant oom, const char* exceptionText)
{
    std::string text = message;
    if (oom == OomVariant::Yes && exceptionText && std::strstr(exceptionText, "CUDA out of memory"))
        text += " (out of GPU memory)";
    return text;
}

bool runStage(DD::Image::Op& op, const char* message, OomVariant oom, const std::function<void()>& work)
{
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        std::cout << message << "\n" << e.what() << std::endl;
        op.error(stageErrorText(message, oom, e.what()).c_str());
        return false;
    }
}

}  // namespace zembrix
