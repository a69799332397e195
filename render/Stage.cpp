/*
 * Turns the outcome of each render stage into what the host sees. guardStage runs a stage's work
 * and turns a standard exception into a printed message, a host error and Failed; the caller hands
 * the outcome to proceed, which reports progress and says whether the pass goes on. Both look up
 * their texts and fractions in one constant table through stageRow, so the table must keep the
 * order of the Stage enumeration.
 */
#include "render/Stage.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace zembrix {

namespace {

constexpr OomVariant No = OomVariant::No;
constexpr OomVariant Yes = OomVariant::Yes;
constexpr std::nullopt_t None = std::nullopt;

const char* const kFrame = "Error in the frame allocation step";
const char* const kMatte = "Error in the matte processing";
const char* const kNarrowing = "Error in the sub region narrowing";
const char* const kColourAllocations = "Error during the color matching allocations";
const char* const kNetwork = "Error in the neural network processing";
const char* const kDilation = "Error dilating the matte";
// Used by the main pass's Blur and by four layer rows, so a change to this text shows in both
// passes.
const char* const kBlur = "Error blurring the matte";

// In the order of Stage.
const StageRow kStages[] = {
    {Stage::CopyThrough, kFrame, No, None},

    {Stage::FrameAllocation, kFrame, Yes, 1.0 / 11},
    {Stage::MatteProcessing, kMatte, No, 2.0 / 11},
    {Stage::SubRegionNarrowing, kNarrowing, No, 3.0 / 11},
    {Stage::ColourCopies, kColourAllocations, Yes, None},
    {Stage::Downscaling, "Error in the downscaling process", Yes, None},
    {Stage::Padding, "Error in the padding process", No, None},
    {Stage::ColourImageCopy, kColourAllocations, Yes, 4.0 / 11},
    {Stage::NeuralNetwork, kNetwork, Yes, 5.0 / 11},
    {Stage::CutBack, kNetwork, Yes, None},
    {Stage::Upscaling, "Error in the upscaling process", Yes, 6.0 / 11},
    {Stage::ColourNetwork, "Error in the color matching neural network process", Yes, 7.0 / 11},
    {Stage::ColourAlgorithm, "Error processing the color matching algorithm", No, 8.0 / 11},
    {Stage::Dilation, kDilation, No, 9.0 / 11},
    {Stage::Blur, kBlur, No, 10.0 / 11},
    {Stage::Finishing, "Error in the finishing up stage", No, 1.0},
    {Stage::WriteOut, "Error in the finishing up stage", No, None},

    {Stage::LayerMatte, kMatte, No, 0.25},
    {Stage::LayerDilation, kDilation, No, 0.5},
    {Stage::LayerBlur, kBlur, No, None},
    {Stage::LayerMatteToCpu, kBlur, No, 0.75},
    {Stage::LayerMatteOut, kBlur, No, 1.0},
    {Stage::LayerWrite, kBlur, No, None},
};

}  // namespace

const StageRow& stageRow(Stage stage)
{
    const auto index = static_cast<std::size_t>(stage);
    // The enumerator's value is the row's index: Padding is 6 and must sit in row 6. A row missing
    // or out of order throws here instead of lending a stage another's message.
    if (index >= std::size(kStages) || kStages[index].stage != stage) throw std::logic_error("no row for a stage");
    return kStages[index];
}

std::string stageErrorText(const char* message, OomVariant oom, const char* exceptionText)
{
    std::string text = message;
    // The match is case-sensitive and needs a Yes row: the same exception text adds the note for
    // Downscaling but not for Padding.
    if (oom == OomVariant::Yes && exceptionText && std::strstr(exceptionText, "CUDA out of memory"))
        text += " (out of GPU memory)";
    return text;
}

StageOutcome guardStage(RenderContext& ctx, Stage stage, const std::function<StageOutcome()>& work)
{
    // Looked up outside the try, so a table mismatch escapes as std::logic_error rather than being
    // reported as a failed stage.
    const StageRow& row = stageRow(stage);
    try {
        // Aborted comes back through here unreported; an exception not derived from std::exception
        // passes on to the caller.
        return work();
    } catch (const std::exception& e) {
        std::cout << row.message << "\n" << e.what() << std::endl;
        // The host gets only the stage's text and the memory note; the exception's own words go to
        // standard output.
        ctx.host.error(stageErrorText(row.message, row.oom, e.what()));
        return StageOutcome::Failed;
    }
}

bool proceed(RenderContext& ctx, Stage stage, StageOutcome outcome)
{
    if (outcome != StageOutcome::Done) return false;
    // Tests whether a fraction is present, not its value. Padding has none, so the host's progress
    // stays put until ColourImageCopy reports 4/11.
    if (const std::optional<double>& p = stageRow(stage).progress) ctx.host.progress(*p);
    return true;
}

}  // namespace zembrix
