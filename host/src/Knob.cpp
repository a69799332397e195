/*
 * Implements the knobs an operator declares: each value knob keeps a pointer to the operator's own
 * variable and converts between it and script text. The factory functions create a knob and hand
 * it to the closure, which stores it and remembers it as the last one, so that Tooltip, SetFlags,
 * ClearFlags and SetRange act on the knob declared just before them. Because values are written
 * straight through the pointer, the variables must outlive the knobs.
 */
#include "DD/Image/Knob.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ChannelRegistry.h"
#include "DD/Image/Knobs.h"

namespace DD {
namespace Image {
namespace {

// Host type numbers of the knob kinds.
enum KnobClass {
    INT_KNOB = 3,
    ENUMERATION_KNOB = 4,
    BOOL_KNOB = 6,
    FLOAT_KNOB = 8,
    CHANNEL_SET_KNOB = 10,
    CHANNEL_KNOB = 11,
    WH_KNOB = 14,
    BBOX_KNOB = 15,
    TAB_KNOB = 20,
    TEXT_KNOB = 26
};

// Splits script text into words; braces, as saved scripts wrap lists in them, are blanks.
std::vector<std::string> words(const char* text)
{
    // Null text counts as empty and gives no words; "{0 0 10 10}" gives four.
    std::string s(text ? text : "");
    for (char& c : s)
        if (c == '{' || c == '}') c = ' ';
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool parseDouble(const std::string& w, double& v)
{
    const char* begin = w.c_str();
    char* end = nullptr;
    errno = 0;
    v = std::strtod(begin, &end);
    // The whole word has to be a number: "1.5x" stops at the x and is refused, as is an empty word
    // or one out of range for a double.
    return end != begin && *end == '\0' && errno != ERANGE;
}

bool parseInt(const std::string& w, int& v)
{
    const char* begin = w.c_str();
    char* end = nullptr;
    errno = 0;
    long l = std::strtol(begin, &end, 10);
    // long can be wider than int, so the range is tested before narrowing. "2.0" is refused
    // because parsing stops at the point.
    if (end == begin || *end != '\0' || errno == ERANGE || l < INT32_MIN || l > INT32_MAX) return false;
    v = static_cast<int>(l);
    return true;
}

// A knob with no value behind it, used for dividers, tabs and group marks: it reads as 0 and
// refuses set_value and from_script through the base class.
class PlainKnob : public Knob {
public:
    using Knob::Knob;
};

// A line of text on the panel; the script form is the text.
class TextKnob : public Knob {
public:
    TextKnob(const char* label, const char* text)
        : Knob(TEXT_KNOB, "", label, Knob::STARTLINE), text_(text ? text : "")
    {
    }
    std::string to_script() const override { return text_; }

private:
    std::string text_;
};

// Float, width/height and box knobs: n floats of the node.
class FloatArrayKnob : public Knob {
public:
    FloatArrayKnob(int classId, float* p, int n, const char* name, const char* label, FlagMask flags)
        : Knob(classId, name, label, flags), p_(p), n_(n)
    {
    }
    int components() const override { return n_; }
    double get_value(int i) const override { return i >= 0 && i < n_ ? p_[i] : 0.0; }
    bool set_value(double v, int i) override
    {
        // The index is checked because p_ points at exactly n_ floats of the operator.
        if (i < 0 || i >= n_) return false;
        p_[i] = static_cast<float>(v);
        return true;
    }
    bool from_script(const char* text) override
    {
        std::vector<std::string> w = words(text);
        // A single number sets every component, as the host does for width/height knobs.
        bool single = w.size() == 1 && ClassID() != BBOX_KNOB;
        if (!single && w.size() != static_cast<size_t>(n_)) return false;
        // Every word is parsed before any float is stored, so a bad third number leaves the first
        // two unchanged as well.
        std::vector<double> v(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i)
            if (!parseDouble(w[single ? 0 : static_cast<size_t>(i)], v[static_cast<size_t>(i)])) return false;
        for (int i = 0; i < n_; ++i) p_[i] = static_cast<float>(v[static_cast<size_t>(i)]);
        return true;
    }
    std::string to_script() const override
    {
        std::ostringstream o;
        // Default stream precision gives six significant digits, so 0.1234567 is written as
        // 0.123457.
        for (int i = 0; i < n_; ++i) o << (i ? " " : "") << p_[i];
        return o.str();
    }

private:
    float* p_;
    int n_;
};

class IntKnob : public Knob {
public:
    IntKnob(int* p, const char* name, const char* label) : Knob(INT_KNOB, name, label, 0), p_(p) {}
    int components() const override { return 1; }
    double get_value(int) const override { return *p_; }
    // The index is ignored, as there is one component, and the fraction is dropped: 2.9 is stored
    // as 2.
    bool set_value(double v, int) override
    {
        *p_ = static_cast<int>(v);
        return true;
    }
    bool from_script(const char* text) override
    {
        std::vector<std::string> w = words(text);
        int v = 0;
        if (w.size() != 1 || !parseInt(w[0], v)) return false;
        *p_ = v;
        return true;
    }
    std::string to_script() const override { return std::to_string(*p_); }

private:
    int* p_;
};

class BoolKnob : public Knob {
public:
    BoolKnob(bool* p, const char* name, const char* label) : Knob(BOOL_KNOB, name, label, 0), p_(p) {}
    int components() const override { return 1; }
    double get_value(int) const override { return *p_ ? 1.0 : 0.0; }
    bool set_value(double v, int) override
    {
        *p_ = v != 0.0;
        return true;
    }
    bool from_script(const char* text) override
    {
        std::vector<std::string> w = words(text);
        if (w.size() != 1) return false;
        double v = 0;
        // The words are matched in lower case only; any other word must be a number, where nonzero
        // means true. to_script writes the same two words, so its output can be read back.
        if (w[0] == "true") *p_ = true;
        else if (w[0] == "false") *p_ = false;
        else if (parseDouble(w[0], v)) *p_ = v != 0.0;
        else return false;
        return true;
    }
    std::string to_script() const override { return *p_ ? "true" : "false"; }

private:
    bool* p_;
};

class EnumerationKnob : public Knob {
public:
    EnumerationKnob(int* p, const char* const* list, const char* name, const char* label)
        : Knob(ENUMERATION_KNOB, name, label, Knob::STARTLINE), p_(p)
    {
        // The list ends at a null pointer. The labels are copied, so the caller's array is not
        // needed afterwards.
        for (const char* const* e = list; e && *e; ++e) labels_.emplace_back(*e);
    }
    int components() const override { return 1; }
    double get_value(int) const override { return *p_; }
    bool set_value(double v, int) override
    {
        *p_ = static_cast<int>(v);
        return true;
    }
    // A label of the list, or an index as a number.
    bool from_script(const char* text) override
    {
        std::string t(text ? text : "");
        std::vector<std::string> w = words(text);
        // The full text is compared so that labels with spaces match, and the single word so that
        // a label in braces does. Labels go before numbers: with the labels "4" and "8", the text
        // "8" selects index 1.
        for (size_t i = 0; i < labels_.size(); ++i)
            if (labels_[i] == t || (w.size() == 1 && labels_[i] == w[0])) {
                *p_ = static_cast<int>(i);
                return true;
            }
        int v = 0;
        // A number is stored without being checked against the list; to_script then writes such an
        // index as a number again.
        if (w.size() != 1 || !parseInt(w[0], v)) return false;
        *p_ = v;
        return true;
    }
    std::string to_script() const override
    {
        return *p_ >= 0 && static_cast<size_t>(*p_) < labels_.size() ? labels_[static_cast<size_t>(*p_)]
                                                                      : std::to_string(*p_);
    }
    const std::vector<std::string>& labels() const { return labels_; }

private:
    int* p_;
    std::vector<std::string> labels_;
};

// Channel names as a script holds them: "none", a channel's full or short name; a full
// name of a new layer creates it.
bool parseChannel(const std::string& w, Channel& c)
{
    // "none" is handled first because Chan_Black from getChannel below stands for an unknown name.
    // On failure c is overwritten too, so callers parse into a local variable.
    if (w == "none") {
        c = Chan_Black;
        return true;
    }
    c = getChannel(w.c_str());
    return c != Chan_Black;
}

class ChannelSetKnob : public Knob {
public:
    ChannelSetKnob(ChannelSet* p, const char* name, const char* label)
        : Knob(CHANNEL_SET_KNOB, name, label, Knob::STARTLINE), p_(p)
    {
    }
    // Words of "all", "none", "rgb", layer names and channel names.
    bool from_script(const char* text) override
    {
        std::vector<std::string> w = words(text);
        // Empty text is refused; clearing the set takes the word "none".
        if (w.empty()) return false;
        // The words are joined into a local set, so an unknown name halfway leaves the operator's
        // set as it was. "none" adds nothing, hence "none rgb" equals "rgb".
        ChannelSet s;
        for (const std::string& word : w) {
            if (word == "all") s += ChannelSet(Mask_All);
            else if (word == "none") continue;
            else if (word == "rgb") s += ChannelSet(Mask_RGB);
            else if (registry::isLayer(word)) {
                for (Channel c : registry::layerChannels(word)) s += c;
            } else {
                Channel c = Chan_Black;
                if (!parseChannel(word, c)) return false;
                s += c;
            }
        }
        *p_ = s;
        return true;
    }
    std::string to_script() const override
    {
        std::ostringstream o;
        o << *p_;
        return o.str();
    }

private:
    ChannelSet* p_;
};

class ChannelKnob : public Knob {
public:
    ChannelKnob(Channel* p, const char* name, const char* label) : Knob(CHANNEL_KNOB, name, label, 0), p_(p) {}
    bool from_script(const char* text) override
    {
        std::vector<std::string> w = words(text);
        Channel c = Chan_Black;
        // Exactly one word is needed, and the operator's channel changes only once that word is
        // resolved.
        if (w.size() != 1 || !parseChannel(w[0], c)) return false;
        *p_ = c;
        return true;
    }
    std::string to_script() const override { return getName(*p_); }

private:
    Channel* p_;
};

// Ownership passes to the closure at once; the returned pointer is only borrowed.
Knob* make(Knob_Callback f, Knob* k) { return f.add(std::unique_ptr<Knob>(k)); }

// Stands for the event of the panel opening. Operators compare its address, so it is never added
// to a node and its name plays no part.
Knob showPanelSentinel(0, "showPanel", nullptr, 0);

}  // namespace

Knob* const Knob::showPanel = &showPanelSentinel;

Knob::Knob(int classId, const char* name, const char* label, FlagMask defaultFlags)
    : classId_(classId), name_(name ? name : ""), label_(label ? label : ""), hasLabel_(label != nullptr),
      flags_(defaultFlags)
{
}

Knob::~Knob() = default;

bool Knob::is(const char* name) const { return name && name_ == name; }

// The limits are only recorded: the set_value and from_script methods here do not clamp to them.
void Knob::set_range(double lo, double hi)
{
    rangeMin_ = lo;
    rangeMax_ = hi;
    hasRange_ = true;
}

double Knob::get_value(int) const { return 0.0; }
bool Knob::set_value(double, int) { return false; }
bool Knob::from_script(const char*) { return false; }

Knob* Knob_Closure::add(std::unique_ptr<Knob> k)
{
    knobs_.push_back(std::move(k));
    // The pointer stays good when the vector grows, because only the owning pointers move and not
    // the knob.
    last_ = knobs_.back().get();
    return last_;
}

Knob* Divider(Knob_Callback f, const char* label) { return make(f, new PlainKnob(TEXT_KNOB, "", label, 0)); }

Knob* Text_knob(Knob_Callback f, const char* text) { return Text_knob(f, nullptr, text); }

Knob* Text_knob(Knob_Callback f, const char* label, const char* text)
{
    return make(f, new TextKnob(label, text));
}

Knob* Input_ChannelSet_knob(Knob_Callback f, ChannelSet* p, int, const char* name, const char* label)
{
    return make(f, new ChannelSetKnob(p, name, label));
}

Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* list, const char* name, const char* label)
{
    return make(f, new EnumerationKnob(p, list, name, label));
}

Knob* BBox_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    // p must point to four floats.
    return make(f, new FloatArrayKnob(BBOX_KNOB, p, 4, name, label, Knob::STARTLINE));
}

Knob* WH_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    // p must point to two floats, width and then height.
    Knob* k = make(f, new FloatArrayKnob(WH_KNOB, p, 2, name, label, Knob::SLIDER | Knob::LOG_SLIDER));
    return k;
}

Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return make(f,
                new FloatArrayKnob(FLOAT_KNOB, p, 1, name, label, Knob::SLIDER | Knob::LOG_SLIDER | Knob::STARTLINE));
}

Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label)
{
    return make(f, new BoolKnob(p, name, label));
}

Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label)
{
    return make(f, new IntKnob(p, name, label));
}

Knob* Channel_knob(Knob_Callback f, Channel* p, int, int, const char* name, const char* label)
{
    return make(f, new ChannelKnob(p, name, label));
}

Knob* Tab_knob(Knob_Callback f, const char* label) { return make(f, new PlainKnob(TAB_KNOB, "", label, 0)); }

Knob* BeginClosedGroup(Knob_Callback f, const char* name, const char* label)
{
    return make(f, new PlainKnob(TAB_KNOB, name, label, 0));
}

// Groups are kept as marks in the flat list of knobs. The end mark becomes the last knob too, so a
// Tooltip after it lands on the mark and not on a knob of the group.
Knob* EndGroup(Knob_Callback f) { return make(f, new PlainKnob(TAB_KNOB, "", nullptr, 0)); }

void Tooltip(Knob_Callback f, const char* text)
{
    // Before the first knob there is nothing to describe, and the call does nothing.
    if (f.last()) f.last()->tooltip(text);
}

void SetFlags(Knob_Callback f, Knob::FlagMask flags)
{
    if (f.last()) f.last()->set_flag(flags);
}

void ClearFlags(Knob_Callback f, Knob::FlagMask flags)
{
    if (f.last()) f.last()->clear_flag(flags);
}

void SetRange(Knob_Callback f, double minimum, double maximum)
{
    if (f.last()) f.last()->set_range(minimum, maximum);
}

}  // namespace Image
}  // namespace DD
