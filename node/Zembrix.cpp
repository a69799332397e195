#include "node/Zembrix.h"

#include <iostream>

using namespace DD::Image;

// Op's class-specific operator new and delete serve `new Zembrix`: the memory comes from
// the host, and goes back to it if the constructor throws.
static Op* Zembrix_c(Node* node) { return new Zembrix(node); }

const Op::Description Zembrix::d("Zembrix", Zembrix_c, __DATE__ " for 15.2");

Zembrix::Zembrix(Node* node) : PlanarIop(node) {}

Zembrix::~Zembrix()
{
    if (debug) std::cout << "Running destructor" << std::endl;
}

const char* Zembrix::input_label(int input, char*) const { return input == 0 ? "img" : "matte"; }
