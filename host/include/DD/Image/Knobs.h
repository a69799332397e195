/*
 * Declares the calls with which Op::knobs describes a node's panel. The factory functions take the
 * closure and, for value knobs, a pointer to the operator's member that the knob reads and writes,
 * so that member has to live as long as the knob. Tooltip, SetFlags, ClearFlags and SetRange name
 * no knob, so each has to come after the knob it is meant for and before the next one.
 */
#pragma once

#include <memory>
#include <vector>

#include "DD/Image/Channel.h"
#include "DD/Image/ChannelSet.h"
#include "DD/Image/Knob.h"

namespace DD {
namespace Image {

// Collects the knobs an operator declares in Op::knobs.
class Knob_Closure {
public:
    explicit Knob_Closure(std::vector<std::unique_ptr<Knob>>& into) : knobs_(into) {}

    Knob* add(std::unique_ptr<Knob> k);
    // The knob made last, which Tooltip, SetFlags, ClearFlags and SetRange apply to.
    Knob* last() const { return last_; }

private:
    // Held by reference: the list belongs to the caller and has to outlive the closure.
    std::vector<std::unique_ptr<Knob>>& knobs_;
    Knob* last_ = nullptr;
};

// A reference type, so an f passed on by value is still the same closure and shares its last knob.
typedef Knob_Closure& Knob_Callback;

Knob* Divider(Knob_Callback f, const char* label = nullptr);
Knob* Text_knob(Knob_Callback f, const char* text);
// With three arguments the first string is the label; in the two-argument form the only string is
// the text itself.
Knob* Text_knob(Knob_Callback f, const char* label, const char* text);
Knob* Input_ChannelSet_knob(Knob_Callback f, ChannelSet* p, int input, const char* name, const char* label = nullptr);
Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* list, const char* name, const char* label = nullptr);
Knob* BBox_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* WH_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label = nullptr);
Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
Knob* Channel_knob(Knob_Callback f, Channel* p, int count, int input, const char* name, const char* label = nullptr);
Knob* Tab_knob(Knob_Callback f, const char* label);
Knob* BeginClosedGroup(Knob_Callback f, const char* name, const char* label = nullptr);
Knob* EndGroup(Knob_Callback f);

void Tooltip(Knob_Callback f, const char* text);
void SetFlags(Knob_Callback f, Knob::FlagMask flags);
void ClearFlags(Knob_Callback f, Knob::FlagMask flags);
void SetRange(Knob_Callback f, double minimum, double maximum);

}  // namespace Image
}  // namespace DD
