/*
 * Implements the operator base class and the registry of operator classes. A Description enters
 * the registry as it is constructed and leaves it when destroyed, which lets a plug-in announce
 * its classes just by being loaded. Operators keep their state in the host's node: inputs, knobs
 * and context are read from it, while calls, errors and progress are recorded there for the host
 * to inspect.
 */
#include "DD/Image/Op.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "DD/Image/Application.h"
#include "DD/Image/Knob.h"
#include "zhost/Node.h"

namespace DD {
namespace Image {
namespace {

// A local static is created on first use, so descriptions built by static constructors can
// register whatever the order of initialisation.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::vector<Op::Description*>& descriptions()
{
    static std::vector<Op::Description*> d;
    return d;
}

std::atomic<long> opNews{0};
std::atomic<long> opDeletes{0};
std::atomic<bool> guiActive{false};

}  // namespace

bool Application::IsGUIActive() { return guiActive.load(); }

Op::Description::Description(const char* name, Constructor factory, const char* buildStamp)
{
    ctor2(name, factory, buildStamp, &Description::add);
}

Op::Description::~Description()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& d = descriptions();
    d.erase(std::remove(d.begin(), d.end(), this), d.end());
}

void Op::Description::ctor2(const char* name, Constructor factory, const char* buildStamp,
                            void (*hook)(Description*))
{
    name_ = name;
    constructor_ = factory;
    buildStamp_ = buildStamp;
    // The hook runs last, so a description is complete before others can find it; with a null hook
    // it stays unregistered.
    if (hook) hook(this);
}

void Op::Description::add(Description* d)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    descriptions().push_back(d);
}

void* Op::operator new(std::size_t size)
{
    ++opNews;
    return ::operator new(size);
}

void Op::operator delete(void* p)
{
    if (!p) return;
    ++opDeletes;
    ::operator delete(p);
}

Op::Op(Node* node) : node_(node)
{
    // Checked once here because the other methods use node_ without testing it.
    if (!node_) throw std::invalid_argument("an operator needs its host node");
}

Op::~Op() = default;

const char* Op::input_label(int, char*) const { return nullptr; }
int Op::split_input(int) const { return 1; }

const OutputContext& Op::inputContext(int, int, OutputContext& context) const
{
    context = outputContext();
    return context;
}

const OutputContext* Op::inputUIContext(int, OutputContext&) const { return &outputContext(); }

void Op::knobs(Knob_Callback) {}

int Op::knob_changed(Knob*)
{
    // Only calls that reach the base class are counted; an override that handles the knob itself
    // leaves the count alone.
    ++node_->baseKnobChangedCalls;
    return node_->baseKnobChangedAnswer;
}

Knob* Op::knob(const char* name) const
{
    // Knobs exist only after knobs() has run on the node's closure; with equal names the first
    // declared one is found.
    for (const auto& k : node_->knobs)
        if (k->is(name)) return k.get();
    return nullptr;
}

int Op::inputs() const { return static_cast<int>(node_->inputs.size()); }

Op* Op::input(int n) const
{
    if (n < 0 || n >= inputs()) return nullptr;
    return node_->inputs[static_cast<size_t>(n)];
}

Op* Op::input(int n, int) const { return input(n); }

void Op::validate(bool for_real)
{
    // Nothing is cached: each call runs _validate again.
    ++node_->validateCalls;
    _validate(for_real);
}

void Op::open()
{
    ++node_->openCalls;
    _open();
}

const OutputContext& Op::outputContext() const { return node_->context; }

void Op::error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring the text uses up an argument list, so it works on a copy and the original is left
    // for the actual formatting.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminator: "12 pixels" measures 9 and needs a limit of 10. A
    // failed format still records an empty error.
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    node_->errors.push_back(text);
}

bool Op::aborted() const
{
    ++node_->abortPolls;
    // With abortAtPoll at 3, two polls answer false and the third and later ones true; 0 never
    // aborts.
    return node_->abortAtPoll > 0 && node_->abortPolls >= node_->abortAtPoll;
}

void Op::progressFraction(double fraction, StatusFlags)
{
    // Both lists grow together, so equal indices belong to the same report.
    node_->progress.push_back(fraction);
    node_->progressTimes.push_back(std::chrono::steady_clock::now());
}

std::string Op::node_name() const { return node_->name; }

void Op::_validate(bool) {}
void Op::_open() {}

}  // namespace Image
}  // namespace DD

const std::string& Node::lastError() const
{
    // A static string, since the function returns a reference and needs something lasting when
    // there is no error.
    static const std::string none;
    return errors.empty() ? none : errors.back();
}

namespace zhost {

void setGUIActive(bool active) { DD::Image::guiActive = active; }

OpAllocationCounts opAllocationCounts() { return {DD::Image::opNews.load(), DD::Image::opDeletes.load()}; }

std::vector<const DD::Image::Op::Description*> registeredDescriptions()
{
    std::lock_guard<std::mutex> lock(DD::Image::registryMutex());
    // Callers get a copy made under the lock and can walk it while others register.
    return {DD::Image::descriptions().begin(), DD::Image::descriptions().end()};
}

const DD::Image::Op::Description* findDescription(const char* name)
{
    for (const DD::Image::Op::Description* d : registeredDescriptions())
        if (name && d->name() && std::strcmp(d->name(), name) == 0) return d;
    return nullptr;
}

}  // namespace zhost
