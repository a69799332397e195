#include "render/OutputMatteLayer.h"

#include "render/Stage.h"

namespace zembrix {

void renderOutputMatteLayer(Zembrix& node, MainPass&, DD::Image::ImagePlane& plane)
{
    runStage(node, "Error in the matte processing", OomVariant::No, [&] {
        plane.makeWritable();
        node.input0()->fetchPlane(plane);
    });
}

}  // namespace zembrix
