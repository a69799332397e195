// Opening the node: network loading arrives with the model library.
#include "node/Zembrix.h"

void Zembrix::_open() { DD::Image::PlanarIop::_open(); }
