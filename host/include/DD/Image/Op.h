/*
 * Defines the abstract base of operators and the Description through which a plug-in makes a class
 * known to the host. A Description pairs a class name with a factory, and the host creates an
 * operator by passing a Node to that factory. The host then drives the operator in order: knobs to
 * build the panel, validate, open, and rendering in the derived classes. State that belongs to the
 * host, such as inputs, errors and progress, is kept in the Node.
 */
#pragma once

#include <cstddef>
#include <string>

#include "DD/Image/Knobs.h"
#include "DD/Image/OutputContext.h"

// The host's side of an operator.
class Node;

namespace DD {
namespace Image {

class Knob;

enum StatusFlags { eStatusNone = 0 };

class Op {
public:
    typedef Op* (*Constructor)(Node* node);

    // A class of operator as the plug-in registers it with the host.
    class Description {
    public:
        Description(const char* name, Constructor factory, const char* buildStamp = nullptr);
        ~Description();
        // Registration passes on this object's address, so a Description is neither copied nor
        // moved.
        Description(const Description&) = delete;
        Description& operator=(const Description&) = delete;

        const char* name() const { return name_; }
        Constructor constructor() const { return constructor_; }
        const char* buildStamp() const { return buildStamp_; }

        // Registration hook, called by the constructor.
        static void add(Description* d);

    private:
        void ctor2(const char* name, Constructor factory, const char* buildStamp, void (*hook)(Description*));

        const char* name_ = nullptr;
        Constructor constructor_ = nullptr;
        const char* buildStamp_ = nullptr;
    };

    // Derived operators inherit this pair, so a new in a plug-in and the matching delete use the
    // same allocator; opAllocationCounts reports both.
    static void* operator new(std::size_t size);
    static void operator delete(void* p);

    explicit Op(Node* node);
    virtual ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    virtual const char* Class() const = 0;
    virtual const char* node_help() const = 0;

    // The defaults describe an operator with exactly one input; a source overrides both with 0, as
    // ImageSource does.
    virtual int minimum_inputs() const { return 1; }
    virtual int maximum_inputs() const { return 1; }
    virtual const char* input_label(int input, char* buffer) const;
    virtual int split_input(int input) const;
    virtual const OutputContext& inputContext(int input, int split, OutputContext& context) const;
    virtual const OutputContext* inputUIContext(int input, OutputContext& context) const;

    virtual void knobs(Knob_Callback f);
    // k can be the sentinel Knob::showPanel instead of a knob of this node, so compare against it
    // before using k.
    virtual int knob_changed(Knob* k);
    Knob* knob(const char* name) const;

    int inputs() const;
    Op* input(int n) const;
    Op* input(int n, int split) const;

    // validate and open are the non-virtual entry points for callers; operators override the
    // protected _validate and _open.
    void validate(bool for_real = true);
    void open();

    const OutputContext& outputContext() const;
    double frame() const { return outputContext().frame(); }

    // Raises the operator's error; the text is formatted as printf does.
    void error(const char* format, ...);
    bool aborted() const;
    void progressFraction(double fraction, StatusFlags flags = eStatusNone);
    std::string node_name() const;

    Node* node() const { return node_; }

protected:
    virtual void _validate(bool for_real);
    virtual void _open();

private:
    // Not owned: the host keeps the Node in a unique_ptr, in HostNode or ImageSource.
    Node* node_;
};

}  // namespace Image
}  // namespace DD
