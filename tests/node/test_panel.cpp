// The panel, knob by knob, and the interplay of its knobs.
#include <cmath>
#include <limits>

#include "support/PluginTest.h"

using namespace DD::Image;
using ztest::NodeTest;

namespace {

// These short names keep the table rows compact; the set and cleared columns combine them with |.
constexpr Knob::FlagMask kSlider = Knob::SLIDER;
constexpr Knob::FlagMask kLog = Knob::LOG_SLIDER;
constexpr Knob::FlagMask kStart = Knob::STARTLINE;
constexpr Knob::FlagMask kHidden = Knob::HIDDEN;
constexpr Knob::FlagMask kEarly = Knob::EARLY_STORE;

struct Range {
    double lo, hi;
};
// NaN in lo marks a knob that has no range, and hi then carries no meaning. NaN compares unequal
// even to itself, so the mark has to be tested with std::isnan and never with ==.
constexpr Range kDefaultRange{std::numeric_limits<double>::quiet_NaN(), 0};

// What one knob must report once the panel is declared. Rows find their knob by position and not
// by name, because several rows have an empty name.
struct PanelRow {
    // Counts from 1; the test subtracts 1 to index the host's knob list.
    int position;
    int classId;
    const char* name;
    // nullptr demands that the knob reports a null label, which is not the same as an empty one.
    const char* label;
    const char* value;  // the default as a script holds it; a text knob's text
    // Bits that must be on, while cleared holds bits that must be off. A flag in neither column is
    // left unchecked: row 7 wants STARTLINE on and LOG_SLIDER off, and says nothing about SLIDER.
    Knob::FlagMask set;
    Knob::FlagMask cleared;
    Range range;
    const char* tooltip;
};

// One row per knob, in declaration order. Inserting a knob shifts the ones behind it, so their
// positions must be renumbered too; a repeated position would check one knob twice and leave
// another unchecked.
const PanelRow kPanel[] = {
    {1, 26, "", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {2, 10, "input_channels", "channels", "rgb", 0, 0, kDefaultRange,
         "Channels to run the inpainting on. Defaults to RGB. Pick 'all' to process every channel of the "
         "input. The model takes 3 channels at a time: for layers with fewer channels (e.g. depth) the channel"
         " is replicated; for layers with more channels (e.g. RGBA) the model runs on the first 3 and any "
         "extra channels pass through unchanged."},
    {3, 4, "variant", nullptr, "AAA", kEarly, 0, kDefaultRange,
         "Specify what variant of the trained neural network to use. They will produce rather similar results,"
         " but one of them might produce a slightly better result for your particular material so it's worth "
         "testing through all of them if quality is paramount."},
    {4, 4, "process", nullptr, "Automatic", 0, 0, kDefaultRange,
         "Specify what area of the image to process. The larger the area, the more GPU VRAM is required to be "
         "able to succesfully process it. Defaults to 'Automatic' which will analyze the alpha mask and use "
         "that as the process region (including adding the 'bbox padding' below)"},
    {5, 15, "process_region", "process region", "-999999 -999999 -999999 -999999", 0, 0, kDefaultRange,
         "When 'process' is set to 'Specify region', you have to manually select a region using this knob."},
    {6, 14, "process_bbox_padding", "bbox padding", "100 100", 0, kLog, {0, 200},
         "When 'process' is set to 'Matte input's bbox' or 'Automatic', you have the option to pad that region"
         " further to get a more plausible processing region."},
    {7, 8, "process_scale", "process scale", "1", kStart, kLog, {0.25, 1.0},
         "The process scale defines at what resolution the inpainting algoritm is calculated in, before "
         "scaling it up to the source input resolution again. A process scale of 1.0 means that the algorithm "
         "is run at full resolution (default). A process scale of 0.5 means the algorithm is processing at "
         "half res, i.e. a quarter of the image area, before getting scaled back up again. This will process "
         "faster and more importantly using less GPU memory. Valid range is 0.25 - 1.0."},
    {8, 6, "qvr_upscale", "enhanced upscaling using Quorvane", "true", kStart, 0, kDefaultRange,
         "If this knob is enabled, the internal upscaling back to original resolution is done using Corvanth's"
         " Quorvane instead of using a simple bilinear filter."},
    {9, 20, "Quorvane settings", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {10, 3, "qvr_max_size", "max size", "400", 0, 0, kDefaultRange,
         "Max size sets the maximum length, in both directions, of every image pass/patch. Measured in pixels "
         "in the source material space."},
    {11, 26, "", nullptr, "px", 0, kStart, kDefaultRange,
         ""},
    {12, 3, "qvr_overlap", "overlap", "25", 0, 0, kDefaultRange,
         "Overlap sets the amount of overlap between the image patches, measured in pixels in the source "
         "material space."},
    {13, 26, "", nullptr, "px", 0, kStart, kDefaultRange,
         ""},
    {14, 3, "qvr_padding", "padding", "4", 0, 0, kDefaultRange,
         "Padding reduces the cross fading area from using the full overlap area, so the resulting image "
         "doesn't contain any pixels from the patches' edges. This is also measured in pixels in the source "
         "material space."},
    {15, 26, "", nullptr, "px", 0, kStart, kDefaultRange,
         ""},
    {16, 3, "qvr_debug_patch", "debug patch", "-1", kHidden | kStart, 0, kDefaultRange,
         "When debug is on, this knob sets what single processing patch to output (unless it's -1, which means"
         " process all)"},
    {17, 20, "", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {18, 26, "", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {19, 6, "keymix", "keymix result", "true", kStart, 0, kDefaultRange,
         "Keymixes the neural net inpainting results with the original input"},
    {20, 14, "matte_dilation", "matte dilation", "40 40", kStart, kSlider, kDefaultRange,
         "The matte dilation sets the amount of pixels to dilate the matte before using it to keymix in the "
         "inpainted result."},
    {21, 14, "matte_blur", "matte blur", "20 20", kStart, kSlider, kDefaultRange,
         "The matte blur sets the amount of pixels to blur the matte before using it to keymix in the "
         "inpainted result."},
    {22, 11, "output_matte", "output matte", "none", kEarly | kStart, 0, kDefaultRange,
         "Set this to a channel of your own choice to output the keymix matte as an alpha channel."},
    {23, 6, "output_matte_binary", "binary", "true", 0, kStart, kDefaultRange,
         "Make the output matte binary, i.e. each pixel is either black (0) or white (1)."},
    {24, 6, "keymix_visualize", "visualize matte", "false", kStart, 0, kDefaultRange,
         "Superimposes the keymix matte so you can easily tune in the matte dilation and matte blur values."},
    {25, 26, "", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {26, 6, "color_matching", "improved color matching", "true", kStart, 0, kDefaultRange,
         "Runs extra color matching algorithms to seamlessly blend the inpainted patch."},
    {27, 8, "color_process_scale", "process scale", "0.5", kStart, kSlider, kDefaultRange,
         "The process scale defines at what resolution the color matching algortihms are being calculated in. "
         "Lower resolution means faster processing, at a slight quality trade off. Recommended to keep this "
         "setting low, like 0.25-0.5, unless you're getting artifacts."},
    {28, 14, "color_dilation", "color dilation", "0 0", kStart, kSlider, kDefaultRange,
         "The color dilation sets the amount of pixels to dilate the matte before using it to fill in the "
         "color matching area."},
    {29, 6, "color_protect_outliers", "protect from outliers,", "true", kStart, 0, kDefaultRange,
         "The color matching process can introduce fireflies type of noise in some areas (usually very dark "
         "regions). Enabling this knob, protects from outliers (i.e. values that differs a lot in value "
         "compared to the input). The cut off theshold is set using the knob to the right."},
    {30, 8, "color_protect_outliers_threshold", "threshold", "2", 0, kSlider | kStart, kDefaultRange,
         "This knob defines how much the outliers need to differ from the input to be considered outliers, and"
         " hence protected from the color matching algorithms. The reason is not to get noisy artifacts. The "
         "default value is 2.0. Don't lower this to much, because if you do it limits the color matching "
         "algorithms ability to change the colors. You can visualize how this value alters the color matching "
         "algorithms by turning on the 'visualize correction' knob below."},
    {31, 6, "color_protect_lows", "protect low values,", "true", kStart, 0, kDefaultRange,
         "The color matching process can introduce fireflies type of noise in the very low values (very dark "
         "colors). Enabling this knob, protects these lows. The cut off theshold is set using the knob to the "
         "right."},
    {32, 8, "color_protect_lows_threshold", "threshold", "0.001", 0, kSlider | kStart, kDefaultRange,
         "This knob defines at what threshold value the lows (dark colors) are protected from the color "
         "matching algorithm, to not get noisy artifacts."},
    {33, 6, "color_visualize", "visualize correction", "false", kStart, 0, kDefaultRange,
         "Switches the output to show the calculated color matching image instead of the result. This color "
         "matching image will be multiplied with the resulting image to correct it's colors to better match "
         "the input."},
    {34, 6, "debug", "debug info", "false", kEarly | kHidden | kStart, 0, kDefaultRange,
         "When activated, prints a lot of verbose info about internal process state to the terminal"},
    {35, 20, "", "About", "", 0, 0, kDefaultRange,
         ""},
    {36, 26, "", nullptr, "", 0, 0, kDefaultRange,
         ""},
    {37, 26, "", nullptr, "Zembrix v1.6.0", kStart, 0, kDefaultRange,
         ""},
};

}  // namespace

// Walks the table and compares each row with the knob at its position. The test changes no value
// and shows no panel itself, so it looks at the declaration rather than at the result of a
// callback.
TEST_F(NodeTest, ThePanelIsDeclaredKnobByKnob)
{
    const auto& knobs = host->knobs();
    // This has to stop the test on a mismatch, because the loop indexes the knob list by row
    // position and would run past the end of a shorter one.
    ASSERT_EQ(knobs.size(), std::size(kPanel));
    for (const PanelRow& row : kPanel) {
        const Knob& k = *knobs[static_cast<size_t>(row.position - 1)];
        SCOPED_TRACE(testing::Message() << "knob " << row.position << " " << row.name);
        EXPECT_EQ(k.ClassID(), row.classId);
        EXPECT_STREQ(k.name(), row.name);
        // A null label needs its own branch so that the failure says whether a label was missing
        // or unexpected.
        if (row.label) EXPECT_STREQ(k.label(), row.label);
        else EXPECT_EQ(k.label(), nullptr);
        EXPECT_EQ(k.to_script(), row.value);
        // Comparing with the whole mask requires all the bits of set, not just one of them. A row
        // with 0 in set or cleared passes that check trivially.
        EXPECT_EQ(k.flags() & row.set, row.set);
        EXPECT_EQ(k.flags() & row.cleared, 0u);
        if (std::isnan(row.range.lo)) {
            EXPECT_FALSE(k.hasRange());
        } else {
            // The ends are worth reading only when a range exists, so a missing one ends the test
            // here.
            ASSERT_TRUE(k.hasRange());
            EXPECT_EQ(k.rangeMin(), row.range.lo);
            EXPECT_EQ(k.rangeMax(), row.range.hi);
        }
        EXPECT_EQ(k.tooltip(), row.tooltip);
        // Knobs start enabled, even those that the default values make irrelevant, such as the
        // upscaling knobs at process scale 1. Disabling them is the work of the callback that the
        // later tests drive.
        EXPECT_TRUE(k.isEnabled());
    }
}

namespace {

// Adds two short readers to the fixture. Both go through the current host on each call, so they
// stay right after a test replaces it.
class PanelTest : public NodeTest {
protected:
    bool on(const char* name) { return host->knob(name).isEnabled(); }
    // Copies the four floats, in the order x, y, r, t, into a vector, which gives the tests value
    // comparison and a readable failure message.
    std::vector<float> region() { return {node().process_region, node().process_region + 4}; }
};

// The knobs that are usable only while the process scale is below full size. The debug patch knob
// is left out on purpose: the tests expect it to stay enabled at any scale.
const char* const kUpscaleKnobs[] = {"qvr_upscale", "qvr_max_size", "qvr_overlap", "qvr_padding"};
// The knobs that colour matching switches off together. The two thresholds also depend on their
// own protect switch, so switching colour matching back on need not enable the whole list.
const char* const kColourKnobs[] = {"color_process_scale", "color_protect_outliers", "color_dilation",
                                    "color_protect_outliers_threshold", "color_protect_lows",
                                    "color_protect_lows_threshold", "color_visualize"};

// One showing of the panel on a new node: what is connected, what was typed before, and the region
// expected afterwards.
struct RegionDefaultsCase {
    const char* name;
    // When false, input 0 stays unconnected and box is ignored.
    bool connected;
    Box box;
    // An empty list leaves the region at its declared value of four times -999999, the mark for an
    // unset component.
    std::vector<const char*> typed;  // knob texts set before the panel opens
    std::vector<float> expected;
};

}  // namespace

// The default region is the middle half of the input: a quarter of the width and height is left
// free on each side. For 1920x1080 that gives 480, 270, 1440, 810. A box from 100, 50 to 1124, 818
// measures 1024x768 and gives 256, 192, 768, 576 without its origin added. A 1x1 input gets the
// values of a 1280x720 frame instead of fractions of one pixel.
TEST_F(PanelTest, ShowingThePanelFillsUnsetRegionComponentsFromInput0sSize)
{
    // The unset mark. A float holds -999999 exactly, so comparing with == is reliable.
    const float U = -999999.0f;
    const RegionDefaultsCase cases[] = {
        {"1920x1080 frame", true, {0, 0, 1920, 1080}, {}, {480, 270, 1440, 810}},
        {"origin of the box is ignored", true, {100, 50, 1124, 818}, {}, {256, 192, 768, 576}},
        {"the host's empty input", true, {0, 0, 1, 1}, {}, {320, 180, 960, 540}},
        {"no input 0", false, {}, {}, {U, U, U, U}},
        {"typed r and t are kept", true, {0, 0, 1920, 1080}, {"-999999 -999999 1000 600"}, {480, 270, 1000, 600}},
    };
    for (const RegionDefaultsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each case, since a region filled by one case would count as typed in the
        // next and would not be filled again.
        host = std::make_unique<zhost::HostNode>(ztest::plugin().find("Zembrix"), "Zembrix1");
        host->buildPanel();
        if (c.connected) connect(0, c.box, Mask_RGBA);
        // Typing comes before the panel is shown, so the fill has to tell typed components from
        // unset ones: in the last case x and y become 480 and 270 while 1000 and 600 remain.
        for (const char* t : c.typed) host->setKnob("process_region", t);
        // The answer is 1 even with no input 0, where nothing can be filled.
        EXPECT_EQ(host->showPanel(), 1);
        EXPECT_EQ(region(), c.expected);
    }
}

// Showing the panel must bring the enabled states in line with the current values, here first with
// the defaults and then with values that flip nearly all of them.
TEST_F(PanelTest, ShowingThePanelSwitchesEveryDependentKnob)
{
    connect(0, {0, 0, 1920, 1080}, Mask_RGBA);
    host->showPanel();
    // "Automatic" although the region was filled.
    EXPECT_FALSE(on("process_region"));
    // Padding applies in the Automatic mode, where the region is measured from the matte; the
    // typed region does not.
    EXPECT_TRUE(on("process_bbox_padding"));
    // The default process scale is 1, so nothing has to be scaled up again.
    for (const char* k : kUpscaleKnobs) EXPECT_FALSE(on(k)) << k;
    EXPECT_TRUE(on("qvr_debug_patch"));
    for (const char* k : kColourKnobs) EXPECT_TRUE(on(k)) << k;

    // Setting a knob already switches its dependents, so the second showing checks that the panel
    // agrees with these states and does not fall back to those of the first.
    host->setKnob("process_scale", "0.5");
    host->setKnob("color_matching", "false");
    host->setKnob("process", "Full frame");
    host->showPanel();
    EXPECT_FALSE(on("process_region"));
    EXPECT_FALSE(on("process_bbox_padding"));
    for (const char* k : kUpscaleKnobs) EXPECT_TRUE(on(k)) << k;
    for (const char* k : kColourKnobs) EXPECT_FALSE(on(k)) << k;
}

// The rows run in order on one node and each starts from the state the previous one left. The row
// with 7 therefore expects the states of Specify region, and the row with -1 those of Automatic;
// reordering the rows changes what these two should expect.
TEST_F(PanelTest, TheProcessModeSwitchesTheRegionKnobs)
{
    struct Case {
        const char* value;
        bool region, padding;
    };
    const Case cases[] = {
        {"Specify region", true, false},
        {"Full frame", false, false},
        {"Matte input's bbox", false, true},
        {"Specify region", true, false},
        {"7", true, false},  // not a mode: both stay as they were
        {"Automatic", false, true},
        {"-1", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The change counts as handled even when the number names no mode.
        EXPECT_EQ(host->setKnob("process", c.value), 1);
        EXPECT_EQ(on("process_region"), c.region);
        EXPECT_EQ(on("process_bbox_padding"), c.padding);
    }
}

// Selecting Specify region fills the unset components, as showing the panel does, so the user
// starts from a usable region.
TEST_F(PanelTest, SwitchingToSpecifyRegionFillsTheRegionDefaults)
{
    connect(0, {0, 0, 1920, 1080}, Mask_RGBA);
    host->setKnob("process", "Full frame");
    // Full frame fills nothing although an input is connected, so the fill depends on the mode
    // chosen and not on any change of it.
    EXPECT_EQ(region(), std::vector<float>(4, -999999.0f));
    host->setKnob("process_region", "10 -999999 -999999 -999999");
    host->setKnob("process", "Specify region");
    // The typed 10 stays; the others come from the 1920x1080 input: 1080 / 4 = 270, 1920 * 3 / 4 =
    // 1440 and 1080 * 3 / 4 = 810.
    EXPECT_EQ(region(), (std::vector<float>{10, 270, 1440, 810}));
}

// The boundary is exactly 1: 0.99 enables the knobs, 1.0 disables them. Values outside the
// slider's range follow the same rule. NaN follows a row that disabled the knobs, so it really has
// to enable them; a plain test for less than 1 would leave them off.
TEST_F(PanelTest, TheProcessScaleSwitchesTheUpscalingKnobs)
{
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"0.99", true}, {"1.0", false}, {"0.2", true}, {"1.5", false}, {"nan", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(host->setKnob("process_scale", c.value), 1);
        for (const char* k : kUpscaleKnobs) EXPECT_EQ(on(k), c.on) << k;
        EXPECT_TRUE(on("qvr_debug_patch"));
    }
}

// Two rules meet at the thresholds: colour matching switches the whole group, and each protect
// switch also controls its own threshold. The test takes them in both orders to pin down which one
// has the last word.
TEST_F(PanelTest, ColourMatchingSwitchesTheColourKnobsAndEachThresholdFollowsItsSwitch)
{
    // Left off until the end, so that switching colour matching back on has one threshold it must
    // not enable.
    host->setKnob("color_protect_outliers", "false");
    EXPECT_FALSE(on("color_protect_outliers_threshold"));
    EXPECT_EQ(host->setKnob("color_matching", "false"), 1);
    for (const char* k : kColourKnobs) EXPECT_FALSE(on(k)) << k;

    // A threshold follows its own switch even while colour matching is off.
    host->setKnob("color_protect_lows", "false");
    EXPECT_FALSE(on("color_protect_lows_threshold"));
    host->setKnob("color_protect_lows", "true");
    EXPECT_TRUE(on("color_protect_lows_threshold"));
    // The switch itself stays disabled although its threshold was just enabled: changing a protect
    // switch touches the threshold and nothing else in the group.
    EXPECT_FALSE(on("color_protect_lows"));

    // Switching colour matching on looks at the stored values of the protect switches: outliers is
    // false, so its threshold stays disabled, while lows is true again and gets its threshold
    // back.
    EXPECT_EQ(host->setKnob("color_matching", "true"), 1);
    EXPECT_FALSE(on("color_protect_outliers_threshold"));
    EXPECT_TRUE(on("color_protect_lows_threshold"));
    // These are the colour knobs without the two thresholds, whose states differ at this point.
    for (const char* k : {"color_process_scale", "color_dilation", "color_protect_outliers", "color_protect_lows",
                          "color_visualize"})
        EXPECT_TRUE(on(k)) << k;
}

// A knob the node handles itself answers 1 whatever the base says; for others the base decides.
// The base must be asked exactly once in either case, so an early return for a handled knob would
// fail here.
TEST_F(PanelTest, TheAnswerIsHandledOrTheBasesAndTheBaseIsAskedOnce)
{
    // Set by hand, so that a variant change has a loaded model to invalidate without a real model
    // being read.
    node().inpaintModelLoaded = true;
    EXPECT_EQ(host->setKnob("variant", "DD"), 1);
    EXPECT_FALSE(node().inpaintModelLoaded);
    // The knob stores the position of the chosen entry counted from 0, so DD is 7.
    EXPECT_EQ(node().variant, 7);

    // The answer comes out as 0 or 1: keymix passes on a base answer of 0 or 1, and matte_blur
    // turns a base answer of 3 into 1.
    struct Case {
        const char* knob;
        int baseAnswer;
        int expected;
    };
    const Case cases[] = {
        {"keymix", 0, 0},        {"keymix", 1, 1},          {"variant", 0, 1},
        {"process", 0, 1},       {"color_matching", 0, 1},  {"color_protect_lows", 0, 1},
        {"matte_blur", 3, 1},    {"process_scale", 0, 1},   {"color_protect_outliers", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        host->node().baseKnobChangedAnswer = c.baseAnswer;
        // The counter keeps running from earlier calls, so each case compares it with its own
        // starting value.
        int calls = host->node().baseKnobChangedCalls;
        // Calls the callback directly, without changing the knob's value, so the answer depends on
        // which knob is passed and not on a new value.
        EXPECT_EQ(host->op().knob_changed(&host->knob(c.knob)), c.expected);
        EXPECT_EQ(host->node().baseKnobChangedCalls, calls + 1);
    }
    host->node().baseKnobChangedAnswer = 0;
    int calls = host->node().baseKnobChangedCalls;
    // A null knob matches none of the handled ones and must not be dereferenced, so the base's 0
    // comes back.
    EXPECT_EQ(host->op().knob_changed(nullptr), 0);
    EXPECT_EQ(host->op().knob_changed(Knob::showPanel), 1);  // no input: nothing filled, still handled
    // Both calls above reached the base, one each.
    EXPECT_EQ(host->node().baseKnobChangedCalls, calls + 2);
}

// Sets each knob as a script would and reads the member the node renders with, which catches two
// knobs bound to each other's member. Values are stored as given: a scale of 5 and an overlap of
// -3 arrive unclamped, so limits have to be applied where the values are used.
TEST_F(PanelTest, EveryValueKnobWritesItsMember)
{
    Zembrix& z = node();
    struct Case {
        const char* knob;
        const char* text;
        // A callable, since the members have different types and some knobs fill several of them.
        // It captures the node by reference and is run after the knob is set, so it sees the new
        // value.
        std::function<bool()> holds;
    };
    // Each text differs from what the knob held before, so a knob that writes nothing fails. For
    // output_matte, none is the default as well, which is why it comes after mask.a. A single
    // number for a pair knob, such as 7 for the bbox padding, sets both components.
    const Case cases[] = {
        {"input_channels", "rgba", [&] { return z.input_channels == ChannelSet(Mask_RGBA); }},
        {"input_channels", "all", [&] { return z.input_channels.all(); }},
        {"input_channels", "depth", [&] { return z.input_channels == ChannelSet(Chan_Z); }},
        {"variant", "5", [&] { return z.variant == 5; }},
        {"process", "Matte input's bbox", [&] { return z.process == 2; }},
        {"process_region", "{1 2 3 4}", [&] { return z.process_region[3] == 4.0f && z.process_region[0] == 1.0f; }},
        {"process_bbox_padding", "7", [&] { return z.process_bbox_padding[0] == 7 && z.process_bbox_padding[1] == 7; }},
        {"process_scale", "0.5", [&] { return z.process_scale == 0.5f; }},
        {"process_scale", "5", [&] { return z.process_scale == 5.0f; }},  // past the slider, as typed
        {"qvr_upscale", "false", [&] { return !z.qvr_upscale; }},
        {"qvr_max_size", "123", [&] { return z.qvr_max_size == 123; }},
        {"qvr_overlap", "-3", [&] { return z.qvr_overlap == -3; }},
        {"qvr_padding", "9", [&] { return z.qvr_padding == 9; }},
        {"qvr_debug_patch", "2", [&] { return z.qvr_debug_patch == 2; }},
        {"keymix", "0", [&] { return !z.keymix; }},
        {"matte_dilation", "20 10", [&] { return z.matte_dilation[0] == 20 && z.matte_dilation[1] == 10; }},
        {"matte_blur", "0 5", [&] { return z.matte_blur[0] == 0 && z.matte_blur[1] == 5; }},
        {"output_matte", "rgba.alpha", [&] { return z.output_matte == Chan_Alpha; }},
        {"output_matte", "mask.a", [&] { return ztest::textOf(z.output_matte) == "mask.a"; }},
        {"output_matte", "none", [&] { return z.output_matte == Chan_Black; }},
        {"output_matte_binary", "false", [&] { return !z.output_matte_binary; }},
        {"keymix_visualize", "true", [&] { return z.keymix_visualize; }},
        {"color_matching", "false", [&] { return !z.color_matching; }},
        {"color_process_scale", "0.25", [&] { return z.color_process_scale == 0.25f; }},
        {"color_dilation", "3 4", [&] { return z.color_dilation[0] == 3 && z.color_dilation[1] == 4; }},
        {"color_protect_outliers", "false", [&] { return !z.color_protect_outliers; }},
        {"color_protect_outliers_threshold", "3", [&] { return z.color_protect_outliers_threshold == 3.0f; }},
        {"color_protect_lows", "false", [&] { return !z.color_protect_lows; }},
        {"color_protect_lows_threshold", "0.01", [&] { return z.color_protect_lows_threshold == 0.01f; }},
        {"color_visualize", "true", [&] { return z.color_visualize; }},
        {"debug", "true", [&] { return z.debug; }},
    };
    for (const Case& c : cases) {
        host->setKnob(c.knob, c.text);
        EXPECT_TRUE(c.holds()) << c.knob << " = " << c.text;
    }
}

// Covers the ways a text can fail to fit: no number, an unknown entry or channel, too few or too
// many components, a fraction for an integer and a word that is no boolean.
TEST_F(PanelTest, TextsAKnobCannotTakeAreErrorsNamingTheKnob)
{
    struct Case {
        const char* knob;
        const char* text;
    };
    const Case cases[] = {
        {"process_scale", "abc"}, {"process", "Nowhere"},     {"output_matte", "bogus"},
        {"matte_dilation", "1 2 3"}, {"qvr_max_size", "1.5"}, {"input_channels", "nochannel"},
        {"process_region", "1 2"},   {"keymix", "maybe"},
    };
    for (const Case& c : cases) {
        try {
            host->setKnob(c.knob, c.text);
            // Reached only when setKnob did not throw. It records the failure and lets the loop go
            // on to the remaining texts.
            ADD_FAILURE() << c.knob << " took " << c.text;
        } catch (const zhost::KnobError& e) {
            // The message has to contain the knob's name, so that a user with many knobs in a
            // script can find the wrong one.
            EXPECT_NE(std::string(e.what()).find(c.knob), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(host->setKnob("no_such_knob", "1"), zhost::KnobError);
    EXPECT_EQ(node().process_scale, 1.0f);  // a refused text changes nothing
    // 3 is the index of Automatic, the default, so the refused mode name did not reset the knob to
    // its first entry.
    EXPECT_EQ(node().process, 3);
}
