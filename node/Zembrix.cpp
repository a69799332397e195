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

int Zembrix::minimum_inputs() const { return 2; }
int Zembrix::maximum_inputs() const { return 2; }
const char* Zembrix::node_help() const { return "Zembrix node"; }
const char* Zembrix::input_label(int input, char*) const { return input == 0 ? "img" : "matte"; }
const char* Zembrix::Class() const { return "Zembrix"; }
bool Zembrix::useStripes() const { return false; }
PlanarI::PackedPreference Zembrix::packedPreference() const { return ePackedPreferenceUnpacked; }
bool Zembrix::renderFullPlanes() const { return true; }
