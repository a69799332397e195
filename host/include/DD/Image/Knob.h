#pragma once

#include <string>

namespace DD {
namespace Image {

class Op;

// One control of a node's panel. Value knobs are bound to a member of their node and
// read and write it directly.
class Knob {
public:
    typedef unsigned long long FlagMask;

    static constexpr FlagMask SLIDER = 0x2;
    static constexpr FlagMask LOG_SLIDER = 0x4;
    static constexpr FlagMask STARTLINE = 0x1000;
    static constexpr FlagMask HIDDEN = 0x40000;
    static constexpr FlagMask EARLY_STORE = 0x80000000ull;

    // Passed to Op::knob_changed when the node's panel is shown.
    static Knob* const showPanel;

    Knob(int classId, const char* name, const char* label, FlagMask defaultFlags);
    virtual ~Knob();
    Knob(const Knob&) = delete;
    Knob& operator=(const Knob&) = delete;

    int ClassID() const { return classId_; }
    const char* name() const { return name_.c_str(); }
    // The label as the node gave it; null when it gave none.
    const char* label() const { return hasLabel_ ? label_.c_str() : nullptr; }
    bool is(const char* name) const;

    const std::string& tooltip() const { return tooltip_; }
    void tooltip(const char* text) { tooltip_ = text ? text : ""; }

    FlagMask flags() const { return flags_; }
    bool flag(FlagMask f) const { return (flags_ & f) == f; }
    void set_flag(FlagMask f) { flags_ |= f; }
    void clear_flag(FlagMask f) { flags_ &= ~f; }

    bool hasRange() const { return hasRange_; }
    double rangeMin() const { return rangeMin_; }
    double rangeMax() const { return rangeMax_; }
    void set_range(double lo, double hi);

    // The on/off switch of the panel.
    void enable(bool on) { enabled_ = on; }
    bool isEnabled() const { return enabled_; }

    // Number of numeric components; 0 for knobs without a numeric value.
    virtual int components() const { return 0; }
    virtual double get_value(int index = 0) const;
    virtual bool set_value(double v, int index = 0);

    // Sets the value from the text a saved script holds; false when the text does not
    // parse for this kind of knob. The value is unchanged then.
    virtual bool from_script(const char* text);
    // The value as a script would hold it.
    virtual std::string to_script() const { return ""; }

private:
    int classId_;
    std::string name_;
    std::string label_;
    bool hasLabel_;
    std::string tooltip_;
    FlagMask flags_;
    bool hasRange_ = false;
    double rangeMin_ = 0.0;
    double rangeMax_ = 1.0;
    bool enabled_ = true;
};

}  // namespace Image
}  // namespace DD
