// The knob panel and the interplay of its knobs.
#include <iterator>

#include "node/Zembrix.h"

using namespace DD::Image;
using zembrix::ProcessMode;

// In the order of ProcessMode.
const char* const Zembrix::processNames[] = {"Full frame", "Specify region", "Matte input's bbox", "Automatic",
                                             nullptr};
// The list ends in a null that the enumeration knob needs as its stop mark, so its size is the
// mode count plus one: four names and the null make 5. A mode added without a name, or the
// reverse, stops the build here. Only the count is checked, so the order of the names must be kept
// by hand.
static_assert(std::size(Zembrix::processNames) == zembrix::kProcessModeCount + 1, "one name per process mode");

namespace {

// A region component that the artist has not set yet.
constexpr double kUnsetRegion = -999999.0;

// The name must be one that knobs() declares, because the result of the lookup is used without a
// test.
void enableKnob(Op& op, const char* name, bool on) { op.knob(name)->enable(on); }

// A switch reads back as exactly 0.0 or 1.0, so an exact comparison is enough.
bool isOn(Op& op, const char* name) { return op.knob(name)->get_value() == 1.0; }

// Whether a process knob's value is `mode`.
bool is(double value, ProcessMode mode) { return value == static_cast<double>(static_cast<int>(mode)); }

// The region knobs follow the process mode; a value that is no mode changes nothing.
void followProcessMode(Op& op, double mode)
{
    // No mode enables both knobs at once. Both are set in each branch, so the result doesn't
    // depend on which mode was active before.
    if (is(mode, ProcessMode::FullFrame)) {
        enableKnob(op, "process_region", false);
        enableKnob(op, "process_bbox_padding", false);
    } else if (is(mode, ProcessMode::SpecifyRegion)) {
        enableKnob(op, "process_region", true);
        enableKnob(op, "process_bbox_padding", false);
    } else if (is(mode, ProcessMode::MatteBBox) || is(mode, ProcessMode::Automatic)) {
        // These two modes share a branch because the padding applies to both of them, while the
        // typed region applies to neither.
        enableKnob(op, "process_region", false);
        enableKnob(op, "process_bbox_padding", true);
    }
}

// The upscaling knobs matter only below full scale (a NaN counts as below).
void followProcessScale(Op& op, double scale)
{
    // The test is written as a negation for the sake of NaN: 1.0 gives off and 0.5 gives on, and
    // NaN fails the inner comparison and so gives on, where a plain "scale < 1.0" would give off.
    bool on = !(scale >= 1.0);
    for (const char* name : {"qvr_upscale", "qvr_max_size", "qvr_overlap", "qvr_padding"}) enableKnob(op, name, on);
}

// The colour knobs follow colour matching; each threshold also follows its switch.
void followColorMatching(Op& op, double value)
{
    bool on = value == 1.0;
    enableKnob(op, "color_process_scale", on);
    enableKnob(op, "color_dilation", on);
    enableKnob(op, "color_protect_outliers", on);
    // The threshold needs both switches. With colour matching on and this protection off it stays
    // disabled. A disabled switch keeps its value, so turning colour matching back on brings each
    // threshold back to the state its own switch asks for.
    enableKnob(op, "color_protect_outliers_threshold", on && isOn(op, "color_protect_outliers"));
    enableKnob(op, "color_protect_lows", on);
    enableKnob(op, "color_protect_lows_threshold", on && isOn(op, "color_protect_lows"));
    enableKnob(op, "color_visualize", on);
}

}  // namespace

// The host runs this function both to build the panel and to store knob values in the members, so
// it should do nothing but declare knobs. SetFlags, ClearFlags, SetRange and Tooltip act on the
// knob declared just before them, so they must stay next to it. The quoted names are what saved
// scripts and the lookups in this file go by; renaming one breaks both.
void Zembrix::knobs(Knob_Callback f)
{
    Divider(f);
    Input_ChannelSet_knob(f, &input_channels, 0, "input_channels", "channels");
    Tooltip(f, "Channels to run the inpainting on. Defaults to RGB. Pick 'all' to process every channel of the "
               "input. The model takes 3 channels at a time: for layers with fewer channels (e.g. depth) the "
               "channel is replicated; for layers with more channels (e.g. RGBA) the model runs on the first 3 and "
               "any extra channels pass through unchanged.");
    // The stored number is what _open passes to findVariant, and a number with no network there
    // ends as a failed load.
    Enumeration_knob(f, &variant, variantNames, "variant");
    // Early storing puts the value in its member ahead of the ordinary knobs.
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Specify what variant of the trained neural network to use. They will produce rather similar "
               "results, but one of them might produce a slightly better result for your particular material so "
               "it's worth testing through all of them if quality is paramount.");
    // What is stored is the position in processNames, which renderSettings() casts straight to
    // ProcessMode.
    Enumeration_knob(f, &process, processNames, "process");
    Tooltip(f, "Specify what area of the image to process. The larger the area, the more GPU VRAM is required to "
               "be able to succesfully process it. Defaults to 'Automatic' which will analyze the alpha mask and "
               "use that as the process region (including adding the 'bbox padding' below)");
    // The four components are left, bottom, right and top, the order in which fillRegionDefaults()
    // fills them.
    BBox_knob(f, process_region, "process_region", "process region");
    Tooltip(f, "When 'process' is set to 'Specify region', you have to manually select a region using this knob.");
    WH_knob(f, process_bbox_padding, "process_bbox_padding", "bbox padding");
    ClearFlags(f, Knob::LOG_SLIDER);
    SetRange(f, 0, 200);
    Tooltip(f, "When 'process' is set to 'Matte input's bbox' or 'Automatic', you have the option to pad that "
               "region further to get a more plausible processing region.");
    Float_knob(f, &process_scale, "process_scale", "process scale");
    SetFlags(f, Knob::STARTLINE);
    ClearFlags(f, Knob::LOG_SLIDER);
    // The range shapes the slider only, and a typed value may lie outside it. A typed 0.22 with
    // enhanced upscaling on still makes _open choose the 4x network, whose band starts at 0.2.
    SetRange(f, 0.25, 1.0);
    Tooltip(f, "The process scale defines at what resolution the inpainting algoritm is calculated in, before "
               "scaling it up to the source input resolution again. A process scale of 1.0 means that the "
               "algorithm is run at full resolution (default). A process scale of 0.5 means the algorithm is "
               "processing at half res, i.e. a quarter of the image area, before getting scaled back up again. "
               "This will process faster and more importantly using less GPU memory. Valid range is 0.25 - 1.0.");
    // Together with the process scale this decides which upscaler _open loads: 2x from 0.5 to
    // below 1.0, 4x from 0.2 to below 0.5, and none at 1.0.
    Bool_knob(f, &qvr_upscale, "qvr_upscale", "enhanced upscaling using Quorvane");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "If this knob is enabled, the internal upscaling back to original resolution is done using "
               "Corvanth's Quorvane instead of using a simple bilinear filter.");
    // Every knob declared from here to EndGroup lands inside the folded group, so the two calls
    // must stay paired.
    BeginClosedGroup(f, "Quorvane settings");
    Int_knob(f, &qvr_max_size, "qvr_max_size", "max size");
    Tooltip(f, "Max size sets the maximum length, in both directions, of every image pass/patch. Measured in "
               "pixels in the source material space.");
    Text_knob(f, "px");
    // Clearing the line start puts the unit label on the same row as the number it belongs to.
    ClearFlags(f, Knob::STARTLINE);
    Int_knob(f, &qvr_overlap, "qvr_overlap", "overlap");
    Tooltip(f, "Overlap sets the amount of overlap between the image patches, measured in pixels in the source "
               "material space.");
    Text_knob(f, "px");
    ClearFlags(f, Knob::STARTLINE);
    Int_knob(f, &qvr_padding, "qvr_padding", "padding");
    Tooltip(f, "Padding reduces the cross fading area from using the full overlap area, so the resulting image "
               "doesn't contain any pixels from the patches' edges. This is also measured in pixels in the source "
               "material space.");
    Text_knob(f, "px");
    ClearFlags(f, Knob::STARTLINE);
    Int_knob(f, &qvr_debug_patch, "qvr_debug_patch", "debug patch");
    // The knob is hidden from the panel but still stored, so a script can set it and
    // renderSettings() passes it on.
    SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
    Tooltip(f, "When debug is on, this knob sets what single processing patch to output (unless it's -1, which "
               "means process all)");
    EndGroup(f);

    Divider(f);
    Bool_knob(f, &keymix, "keymix", "keymix result");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "Keymixes the neural net inpainting results with the original input");
    WH_knob(f, matte_dilation, "matte_dilation", "matte dilation");
    ClearFlags(f, Knob::SLIDER);
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The matte dilation sets the amount of pixels to dilate the matte before using it to keymix in the "
               "inpainted result.");
    WH_knob(f, matte_blur, "matte_blur", "matte blur");
    ClearFlags(f, Knob::SLIDER);
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The matte blur sets the amount of pixels to blur the matte before using it to keymix in the "
               "inpainted result.");
    Channel_knob(f, &output_matte, 1, -1, "output_matte", "output matte");
    SetFlags(f, Knob::EARLY_STORE | Knob::STARTLINE);
    Tooltip(f, "Set this to a channel of your own choice to output the keymix matte as an alpha channel.");
    Bool_knob(f, &output_matte_binary, "output_matte_binary", "binary");
    ClearFlags(f, Knob::STARTLINE);
    Tooltip(f, "Make the output matte binary, i.e. each pixel is either black (0) or white (1).");
    Bool_knob(f, &keymix_visualize, "keymix_visualize", "visualize matte");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "Superimposes the keymix matte so you can easily tune in the matte dilation and matte blur values.");

    Divider(f);
    // This is the master switch of the colour knobs below: followColorMatching() enables or
    // disables them all with it.
    Bool_knob(f, &color_matching, "color_matching", "improved color matching");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "Runs extra color matching algorithms to seamlessly blend the inpainted patch.");
    Float_knob(f, &color_process_scale, "color_process_scale", "process scale");
    ClearFlags(f, Knob::SLIDER);
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The process scale defines at what resolution the color matching algortihms are being calculated "
               "in. Lower resolution means faster processing, at a slight quality trade off. Recommended to keep "
               "this setting low, like 0.25-0.5, unless you're getting artifacts.");
    WH_knob(f, color_dilation, "color_dilation", "color dilation");
    ClearFlags(f, Knob::SLIDER);
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The color dilation sets the amount of pixels to dilate the matte before using it to fill in the "
               "color matching area.");
    Bool_knob(f, &color_protect_outliers, "color_protect_outliers", "protect from outliers,");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The color matching process can introduce fireflies type of noise in some areas (usually very dark "
               "regions). Enabling this knob, protects from outliers (i.e. values that differs a lot in value "
               "compared to the input). The cut off theshold is set using the knob to the right.");
    Float_knob(f, &color_protect_outliers_threshold, "color_protect_outliers_threshold", "threshold");
    // Without a slider or a line start the field sits beside its switch, where the switch's
    // tooltip says to look for it.
    ClearFlags(f, Knob::SLIDER | Knob::STARTLINE);
    Tooltip(f, "This knob defines how much the outliers need to differ from the input to be considered outliers, "
               "and hence protected from the color matching algorithms. The reason is not to get noisy artifacts. "
               "The default value is 2.0. Don't lower this to much, because if you do it limits the color matching "
               "algorithms ability to change the colors. You can visualize how this value alters the color "
               "matching algorithms by turning on the 'visualize correction' knob below.");
    Bool_knob(f, &color_protect_lows, "color_protect_lows", "protect low values,");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "The color matching process can introduce fireflies type of noise in the very low values (very dark "
               "colors). Enabling this knob, protects these lows. The cut off theshold is set using the knob to the "
               "right.");
    Float_knob(f, &color_protect_lows_threshold, "color_protect_lows_threshold", "threshold");
    ClearFlags(f, Knob::SLIDER | Knob::STARTLINE);
    Tooltip(f, "This knob defines at what threshold value the lows (dark colors) are protected from the color "
               "matching algorithm, to not get noisy artifacts.");
    Bool_knob(f, &color_visualize, "color_visualize", "visualize correction");
    SetFlags(f, Knob::STARTLINE);
    Tooltip(f, "Switches the output to show the calculated color matching image instead of the result. This color "
               "matching image will be multiplied with the resulting image to correct it's colors to better match "
               "the input.");
    Bool_knob(f, &debug, "debug", "debug info");
    SetFlags(f, Knob::EARLY_STORE | Knob::HIDDEN | Knob::STARTLINE);
    Tooltip(f, "When activated, prints a lot of verbose info about internal process state to the terminal");

    // A tab takes in the knobs declared after it, so a new processing knob has to go above this
    // line.
    Tab_knob(f, "About");
    Divider(f);
    Text_knob(f, "Zembrix v1.6.0");
    SetFlags(f, Knob::STARTLINE);
}

// An unset region gets the middle half of input 0's size in each unset component.
static void fillRegionDefaults(Op& op)
{
    // With nothing connected there is no size to derive a region from, and the unset marks stay
    // for a later call to fill.
    Op* in = op.input(0);
    if (!in) return;
    // The image's info is only meaningful once the input has been validated, so this comes before
    // the sizes are read.
    in->validate(true);
    // The input may be an operator that is not an image, which has no box to measure.
    const Iop* image = dynamic_cast<const Iop*>(in);
    if (!image) return;
    int w = image->info().r() - image->info().x();
    int h = image->info().t() - image->info().y();
    if (w == 1 && h == 1) {  // the host's empty input
        w = 1280;
        h = 720;
    }
    const double defaults[4] = {0.25 * w, 0.25 * h, 0.75 * w, 0.75 * h};
    Knob* region = op.knob("process_region");
    // Each component is tested by itself, so values the artist typed survive: 100 followed by
    // three unset components becomes 100, 180, 960, 540 at 1280 by 720. The mark is a whole number
    // that a float holds exactly, so the equality is reliable, and a second call finds nothing
    // left to fill.
    for (int i = 0; i < 4; ++i)
        if (region->get_value(i) == kUnsetRegion) region->set_value(defaults[i], i);
}

// A nonzero result tells the host that this knob matters here and that it should keep reporting
// its changes; a zero lets it stop calling for that knob.
int Zembrix::knob_changed(Knob* k)
{
    bool handled = true;
    // Tested first because the branches below call through the pointer.
    if (!k) {
        handled = false;
    } else if (k == Knob::showPanel) {
        // Opening the panel changes no knob, so every dependent state is worked out again from the
        // stored values, the thresholds by way of followColorMatching().
        followProcessMode(*this, knob("process")->get_value());
        fillRegionDefaults(*this);
        followProcessScale(*this, knob("process_scale")->get_value());
        followColorMatching(*this, knob("color_matching")->get_value());
    } else if (k->is("variant")) {
        // The old network stays in place until its replacement has loaded, so a failed load
        // doesn't empty the slot. The moved flag can stay set, because loadArchive() puts the new
        // network on the device itself.
        inpaintModelLoaded = false;  // the next open loads the new variant
    } else if (k->is("process")) {
        followProcessMode(*this, k->get_value());
        // The other modes don't use the typed region, so its unset marks are left alone for them.
        if (is(k->get_value(), ProcessMode::SpecifyRegion)) fillRegionDefaults(*this);
    } else if (k->is("process_scale")) {
        followProcessScale(*this, k->get_value());
    } else if (k->is("color_matching")) {
        followColorMatching(*this, k->get_value());
    } else if (k->is("color_protect_outliers")) {
        // Reading the switch alone is enough for a click: the panel disables it while colour
        // matching is off.
        enableKnob(*this, "color_protect_outliers_threshold", k->get_value() == 1.0);
    } else if (k->is("color_protect_lows")) {
        enableKnob(*this, "color_protect_lows_threshold", k->get_value() == 1.0);
    } else {
        handled = false;
    }
    // The base class sees every change, including those handled above, and its own interest in a
    // knob counts towards the result.
    int base = PlanarIop::knob_changed(k);
    return handled || base != 0 ? 1 : 0;
}
