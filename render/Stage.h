#pragma once

// The stage convention, written once. A stage is a guarded stretch of a render: on an
// exception of the standard family it prints its message and the exception's text, raises
// the node's error (with " (out of GPU memory)" appended where its row allows it and the
// text says so) and the render returns without writing the plane. Each stage's message,
// its out-of-memory note and the progress the pass reports after it live in one table.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "render/Context.h"

namespace zembrix {

// Whether a failing stage names running out of device memory in the node's error.
enum class OomVariant { No, Yes };

// How a stage ended. Failed has been reported; Aborted reports nothing.
enum class StageOutcome { Done, Failed, Aborted };

// The stages, in the order each pass runs them. Some share a message: the table keeps
// each call site's note and progress as they are.
enum class Stage {
    CopyThrough,  // a plane filled from input 0 alone

    // The main pass.
    FrameAllocation,
    MatteProcessing,
    SubRegionNarrowing,
    ColourCopies,
    Downscaling,
    Padding,
    ColourImageCopy,
    NeuralNetwork,
    CutBack,
    Upscaling,  // with the hand-over to the CPU and the decode
    ColourNetwork,
    ColourAlgorithm,
    Dilation,
    Blur,
    Finishing,
    WriteOut,

    // The output-matte layer pass.
    LayerMatte,
    LayerDilation,
    LayerBlur,
    LayerMatteToCpu,
    LayerMatteOut,
    LayerWrite,
};

struct StageRow {
    Stage stage;
    const char* message;
    OomVariant oom;
    std::optional<double> progress;  // reported when the stage is done; none for some
};

// The row of a stage.
const StageRow& stageRow(Stage stage);

// The error text a failing stage raises.
std::string stageErrorText(const char* message, OomVariant oom, const char* exceptionText);

// Runs `work` as the stage: Done, Aborted when the work says so, or Failed (reported).
StageOutcome guardStage(RenderContext& ctx, Stage stage, const std::function<StageOutcome()>& work);

// The same for work that returns nothing (it cannot abort) or a StageOutcome.
template <class Work>
StageOutcome runStage(RenderContext& ctx, Stage stage, Work&& work)
{
    return guardStage(ctx, stage, [&]() -> StageOutcome {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            return StageOutcome::Done;
        } else {
            return work();
        }
    });
}

// Whether the pass goes on after a stage: true when it is done, after reporting the
// stage's progress from the table.
bool proceed(RenderContext& ctx, Stage stage, StageOutcome outcome);

}  // namespace zembrix
