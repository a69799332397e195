// Whole renders of the real plug-in, driven through the in-process host as the host
// drives it: one photograph scaled up to 1920x1080 and 3840x2160 with a matte blob over
// about a tenth of the frame, rendered with a few knob settings. Each case runs in its
// own process so that its peak memory is its own.
//
// For every case: the median wall time of a render after a warm-up, the median time of
// each stage (the eleven progress reports give the boundaries), the time spent inside
// the networks' forward calls (counted in the render, split by network), the process's
// peak resident memory and the peak of live tensor memory, and a hash of the output
// planes (the same for every render of a case; it changes only if the output does).
//
//   zembrix_render_bench [--renders N] [--case NAME]... [--list]
//   zembrix_render_bench --hashes     (the output hash of each of a set of knob settings)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include "DD/Image/ImagePlane.h"
#include "cli/ImageFiles.h"
#include "node/Zembrix.h"
#include "zhost/Host.h"
#include "zhost/Node.h"

namespace {

using Clock = std::chrono::steady_clock;
using DD::Image::Box;
using DD::Image::Channel;
using DD::Image::ImagePlane;

// The segments of a main pass between its progress reports; the last one is the
// write-out after the report of 1.0.
constexpr int kSegments = 12;
const char* const kSegmentNames[kSegments] = {"frame",  "matte",  "region", "prepare", "inpaint", "upscale",
                                              "colnet", "colfill", "dilate", "blur",    "finish",  "write"};

struct Case {
    std::string name;
    int width;
    int height;
    std::vector<std::pair<std::string, std::string>> knobs;
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = [] {
        std::vector<Case> v;
        for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
            const std::string size = std::to_string(w) + "x" + std::to_string(h);
            v.push_back({size + "/defaults", w, h, {}});
            v.push_back({size + "/scale0.5-2x", w, h, {{"process_scale", "0.5"}}});
            v.push_back({size + "/scale0.3-4x", w, h, {{"process_scale", "0.3"}}});
            v.push_back({size + "/fullframe", w, h, {{"process", "Full frame"}}});
            // The whole frame through the tiled 2x network (at 3840x2160: 18 patches).
            v.push_back({size + "/fullframe-0.5-2x", w, h, {{"process", "Full frame"}, {"process_scale", "0.5"}}});
        }
        return v;
    }();
    return all;
}

// Knob settings whose output is hashed with --hashes, at a small frame: together they
// take every branch of the main pass and the output-matte layer pass, so that a change
// meant to keep the output can be checked against the hashes from before it.
const std::vector<Case>& hashVariants()
{
    static const std::vector<Case> all = [] {
        using Knobs = std::vector<std::pair<std::string, std::string>>;
        const std::pair<const char*, Knobs> settings[] = {
            {"defaults", {}},
            {"scale0.5-2x", {{"process_scale", "0.5"}}},
            {"scale0.3-4x", {{"process_scale", "0.3"}}},
            {"scale0.5-bilinear", {{"process_scale", "0.5"}, {"qvr_upscale", "false"}}},
            {"fullframe", {{"process", "Full frame"}}},
            {"fullframe-0.5-2x", {{"process", "Full frame"}, {"process_scale", "0.5"}}},
            {"specified-region", {{"process", "Specify region"}, {"process_region", "-40 100 400 500"}}},
            {"matte-bbox", {{"process", "Matte input's bbox"}}},
            {"keymix-off", {{"keymix", "false"}}},
            {"keymix-off-fullframe", {{"keymix", "false"}, {"process", "Full frame"}}},
            {"overlay", {{"keymix_visualize", "true"}}},
            {"colour-view", {{"color_visualize", "true"}}},
            {"colour-off", {{"color_matching", "false"}}},
            {"colour-dilation", {{"color_dilation", "3 2.5"}}},
            {"colour-scale1", {{"color_process_scale", "1"}}},
            {"alpha-matte-binary", {{"output_matte", "rgba.alpha"}}},
            {"alpha-matte-soft", {{"output_matte", "rgba.alpha"}, {"output_matte_binary", "false"}}},
            {"alpha-matte-keymix-off", {{"output_matte", "rgba.alpha"}, {"keymix", "false"}}},
            {"matte-layer", {{"output_matte", "keyout.mask"}}},
            {"dilation-2.5-0", {{"matte_dilation", "2.5 0"}}},
            {"dilation-0-0", {{"matte_dilation", "0 0"}}},
            {"dilation-huge", {{"matte_dilation", "1e9 7"}}},
            {"blur-0-0", {{"matte_blur", "0 0"}}},
            {"blur-20-0", {{"matte_blur", "20 0"}}},
            {"four-candidates", {{"input_channels", "rgba"}}},
        };
        std::vector<Case> v;
        for (const auto& [name, knobs] : settings) v.push_back({name, 640, 360, knobs});
        return v;
    }();
    return all;
}

// --- Live tensor memory -----------------------------------------------------------------
//
// The CPU allocator of the tensor library, replaced by one that counts live bytes and
// keeps the peak of each render segment. A segment is known from the number of progress
// reports the node has made, read on the render's own thread only.

std::atomic<int64_t> g_live{0};
std::array<std::atomic<int64_t>, kSegments> g_segmentPeak;
std::array<int64_t, kSegments> g_segmentStart;
std::atomic<int> g_segment{0};
const std::vector<double>* g_progress = nullptr;
size_t g_progressBase = 0;
std::thread::id g_renderThread;

constexpr size_t kHeader = 64;  // keeps the allocator's 64-byte alignment

void raisePeak(std::atomic<int64_t>& peak, int64_t value)
{
    int64_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// The byte count sits just before the data, so that data and context are one pointer
// (the library's raw allocations rely on that).
void releaseCounted(void* data)
{
    void* base = static_cast<char*>(data) - kHeader;
    size_t n = 0;
    std::memcpy(&n, base, sizeof n);
    g_live -= static_cast<int64_t>(n);
    c10::free_cpu(base);
}

class CountingAllocator final : public c10::Allocator {
public:
    c10::DataPtr allocate(size_t n) const override
    {
        if (g_progress && std::this_thread::get_id() == g_renderThread) {
            const int s = static_cast<int>(std::min<size_t>(g_progress->size() - g_progressBase, kSegments - 1));
            if (s != g_segment.load()) {
                for (int k = g_segment.load() + 1; k <= s; ++k) {
                    g_segmentStart[k] = g_live.load();
                    g_segmentPeak[k] = g_live.load();
                }
                g_segment = s;
            }
        }
        void* base = c10::alloc_cpu(n + kHeader);
        std::memcpy(base, &n, sizeof n);
        const int64_t live = g_live += static_cast<int64_t>(n);
        raisePeak(g_segmentPeak[g_segment.load()], live);
        void* data = static_cast<char*>(base) + kHeader;
        return {data, data, &releaseCounted, c10::Device(c10::DeviceType::CPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return &releaseCounted; }
};

void startCounting(const std::vector<double>& progress)
{
    g_renderThread = std::this_thread::get_id();
    g_progress = &progress;
    g_progressBase = progress.size();
    g_segment = 0;
    for (int k = 0; k < kSegments; ++k) {
        g_segmentStart[k] = k == 0 ? g_live.load() : -1;
        g_segmentPeak[k] = k == 0 ? g_live.load() : -1;
    }
}

void stopCounting() { g_progress = nullptr; }

// --- Time in the networks ---------------------------------------------------------------
//
// Every TorchScript method call is seen through the tensor library's record-function
// hooks; the outermost call on a network's own object is that network's forward.

enum Network { Inpaint, Upscale, Other, kNetworks };
const void* g_inpaintObject = nullptr;
const void* g_upscaleObject = nullptr;
thread_local int t_depth = 0;
std::array<double, kNetworks> g_networkMs{};
std::vector<double> g_inpaintCalls;  // each inpainting call, in order: main pass, then colour

struct CallContext : at::ObserverContext {
    Clock::time_point start;
    Network network = Other;
};

std::unique_ptr<at::ObserverContext> enterScript(const at::RecordFunction& fn)
{
    if (t_depth++ > 0) return nullptr;
    auto c = std::make_unique<CallContext>();
    const auto inputs = fn.inputs();
    if (!inputs.empty() && inputs[0].isObject()) {
        const void* self = &inputs[0].toObjectRef();
        c->network = self == g_inpaintObject ? Inpaint : self == g_upscaleObject ? Upscale : Other;
    }
    c->start = Clock::now();
    return c;
}

void leaveScript(const at::RecordFunction&, at::ObserverContext* ctx)
{
    --t_depth;
    auto* c = static_cast<CallContext*>(ctx);
    if (!c) return;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c->start).count();
    g_networkMs[c->network] += ms;
    if (c->network == Inpaint) g_inpaintCalls.push_back(ms);
}

const void* objectOf(const torch::jit::Module& m) { return m._ivalue().get(); }

// --- The pictures -----------------------------------------------------------------------

// An input that counts the time the host spends filling the node's planes: the host's
// cost, not the node's.
double g_fetchMs = 0;

class TimedSource final : public zhost::ImageSource {
public:
    using zhost::ImageSource::ImageSource;
    void fetchPlane(DD::Image::ImagePlane& plane) override
    {
        const Clock::time_point start = Clock::now();
        zhost::ImageSource::fetchPlane(plane);
        g_fetchMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
};

zcli::HostImage samplePhotograph()
{
    zcli::ImageReader reader(ZEMBRIX_SAMPLE_IMAGE, zcli::Role::Image);
    return zcli::loadImage(reader, "Photograph");
}

// The photograph scaled to cover the frame (bilinear, centred, the overhang cut off).
std::unique_ptr<zhost::ImageSource> photograph(const zcli::HostImage& photo, int W, int H)
{
    const int w = photo.header.box.r - photo.header.box.x;
    const int h = photo.header.box.t - photo.header.box.y;
    const double s = std::max(static_cast<double>(W) / w, static_cast<double>(H) / h);
    const double ox = (w - W / s) / 2, oy = (h - H / s) / 2;
    DD::Image::ChannelSet rgb;
    for (Channel c : {DD::Image::Chan_Red, DD::Image::Chan_Green, DD::Image::Chan_Blue}) rgb += c;
    auto src = std::make_unique<TimedSource>(Box(0, 0, W, H), rgb, "Read1");
    for (size_t k = 0; k < photo.channels.size(); ++k) {
        const Channel c = photo.channels[k];
        if (!rgb.contains(c)) continue;
        const float* p = static_cast<const zhost::ImageSource&>(*photo.source).channelData(c);
        auto at = [&](int x, int y) {
            x = std::clamp(x, 0, w - 1);
            y = std::clamp(y, 0, h - 1);
            return p[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        };
        for (int y = 0; y < H; ++y) {
            const double sy = (y + 0.5) / s + oy - 0.5;
            const int y0 = static_cast<int>(std::floor(sy));
            const double fy = sy - y0;
            for (int x = 0; x < W; ++x) {
                const double sx = (x + 0.5) / s + ox - 0.5;
                const int x0 = static_cast<int>(std::floor(sx));
                const double fx = sx - x0;
                const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                                 fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
                src->set(c, x, y, static_cast<float>(v));
            }
        }
    }
    return src;
}

// One elliptical blob, a tenth of the frame's area, with a soft edge of a few pixels.
std::unique_ptr<zhost::ImageSource> blobMatte(int W, int H)
{
    auto src = std::make_unique<TimedSource>(Box(0, 0, W, H), DD::Image::Mask_Alpha, "Read2");
    const double k = std::sqrt(0.1 / M_PI);
    const double a = k * W, b = k * H, cx = 0.55 * W, cy = 0.45 * H, edge = 4.0;
    src->fill(DD::Image::Chan_Alpha, [&](int x, int y) {
        const double dx = (x + 0.5 - cx) / a, dy = (y + 0.5 - cy) / b;
        const double outside = (std::sqrt(dx * dx + dy * dy) - 1.0) * std::min(a, b);  // about pixels past the rim
        return static_cast<float>(std::clamp(0.5 - outside / edge, 0.0, 1.0));
    });
    return src;
}

uint64_t hashPlanes(const std::vector<ImagePlane>& planes)
{
    uint64_t h = 1469598103934665603ull;
    for (const ImagePlane& p : planes) {
        const size_t n = static_cast<size_t>(p.bounds().w()) * static_cast<size_t>(p.bounds().h()) *
                         static_cast<size_t>(p.nComps());
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.readable());
        for (size_t i = 0; i < n * sizeof(float); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    }
    return h;
}

long rssKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakRssKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// What one case reports, as "key value" lines.
using Report = std::map<std::string, std::string>;

// --- One case, in this process ----------------------------------------------------------

int runCase(const Case& c, int renders, int reportFd)
{
    c10::SetCPUAllocator(new CountingAllocator, /*priority=*/100);
    at::addGlobalCallback(at::RecordFunctionCallback(&enterScript, &leaveScript)
                              .needsInputs(true)
                              .scopes({at::RecordScope::TORCHSCRIPT_FUNCTION}));

    const zcli::HostImage photo = samplePhotograph();
    std::unique_ptr<zhost::ImageSource> image = photograph(photo, c.width, c.height);
    std::unique_ptr<zhost::ImageSource> matte = blobMatte(c.width, c.height);

    const zhost::Plugin plugin(ZEMBRIX_PLUGIN_FILE);
    zhost::setGUIActive(true);  // no command-line log line per render
    zhost::HostNode host(plugin.find("Zembrix"), "Zembrix1");
    host.buildPanel();
    host.setInput(0, image.get());
    host.setInput(1, matte.get());
    for (const auto& [knob, value] : c.knobs) host.setKnob(knob, value);
    host.validate();
    host.requests();
    host.open();
    ::Node& record = host.node();
    if (record.hasError()) {
        std::cerr << c.name << ": " << record.lastError() << "\n";
        return 1;
    }
    Zembrix& node = host.as<Zembrix>();
    g_inpaintObject = objectOf(node.model_inpaint);
    g_upscaleObject = node.process_scale < 1.0f && node.qvr_upscale ? objectOf(node.model_upscale) : nullptr;

    const long rssBefore = rssKiB();
    std::vector<double> totals, fetchMs, inpaintMs, colourMs, upscaleMs, peakTensor, upscaleRise;
    std::vector<std::vector<double>> segments(kSegments);
    std::set<uint64_t> hashes;
    for (int r = 0; r <= renders; ++r) {  // render 0 is the warm-up
        std::vector<ImagePlane> planes = host.outputPlanes();
        g_networkMs = {};
        g_inpaintCalls.clear();
        g_fetchMs = 0;
        const size_t base = record.progress.size();
        startCounting(record.progress);
        const Clock::time_point start = Clock::now();
        for (ImagePlane& p : planes) host.render(p);
        const Clock::time_point end = Clock::now();
        stopCounting();
        if (record.hasError()) {
            std::cerr << c.name << ": " << record.lastError() << "\n";
            return 1;
        }
        if (record.progress.size() != base + 11) {
            std::cerr << c.name << ": expected one main pass of 11 progress reports, got "
                      << record.progress.size() - base << "\n";
            return 1;
        }
        hashes.insert(hashPlanes(planes));
        if (r == 0) continue;

        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        totals.push_back(ms(start, end));
        fetchMs.push_back(g_fetchMs);
        Clock::time_point from = start;
        for (int k = 0; k < kSegments; ++k) {
            const Clock::time_point to = k < 11 ? record.progressTimes[base + static_cast<size_t>(k)] : end;
            segments[static_cast<size_t>(k)].push_back(ms(from, to));
            from = to;
        }
        inpaintMs.push_back(g_inpaintCalls.empty() ? 0 : g_inpaintCalls.front());
        colourMs.push_back(g_inpaintCalls.size() > 1 ? g_inpaintCalls.back() : 0);
        upscaleMs.push_back(g_networkMs[Upscale]);
        int64_t peak = 0;
        for (int k = 0; k < kSegments; ++k) peak = std::max<int64_t>(peak, g_segmentPeak[k].load());
        peakTensor.push_back(static_cast<double>(peak));
        // The upscaling segment's rise over what was live when it began.
        upscaleRise.push_back(g_segmentStart[5] < 0 ? 0.0
                                                    : static_cast<double>(g_segmentPeak[5].load() - g_segmentStart[5]));
    }

    Report out;
    auto put = [&](const std::string& k, double v) {
        std::ostringstream o;
        o << std::setprecision(10) << v;
        out[k] = o.str();
    };
    put("renders", renders);
    put("total", median(totals));
    put("fetch", median(fetchMs));
    put("inpaint", median(inpaintMs));
    put("colour", median(colourMs));
    put("upscale_net", median(upscaleMs));
    for (int k = 0; k < kSegments; ++k)
        put(std::string("seg.") + kSegmentNames[k], median(segments[static_cast<size_t>(k)]));
    put("rss_before_kib", static_cast<double>(rssBefore));
    put("peak_rss_kib", static_cast<double>(peakRssKiB()));
    put("peak_tensor_bytes", median(peakTensor));
    put("upscale_rise_bytes", median(upscaleRise));
    std::ostringstream hs;
    for (uint64_t h : hashes) hs << std::hex << std::setw(16) << std::setfill('0') << h << " ";
    out["hash"] = hs.str();
    out["threads"] = std::to_string(at::get_num_threads());

    std::ostringstream text;
    for (const auto& [k, v] : out) text << k << " " << v << "\n";
    const std::string s = text.str();
    if (write(reportFd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return 1;
    return 0;
}

// Renders each hash variant once, in this process, and prints its name and output hash.
int printHashes()
{
    const zcli::HostImage photo = samplePhotograph();
    const zhost::Plugin plugin(ZEMBRIX_PLUGIN_FILE);
    zhost::setGUIActive(true);
    int failed = 0;
    for (const Case& c : hashVariants()) {
        std::unique_ptr<zhost::ImageSource> image = photograph(photo, c.width, c.height);
        std::unique_ptr<zhost::ImageSource> matte = blobMatte(c.width, c.height);
        zhost::HostNode host(plugin.find("Zembrix"), "Zembrix1");
        host.buildPanel();
        host.setInput(0, image.get());
        host.setInput(1, matte.get());
        for (const auto& [knob, value] : c.knobs) host.setKnob(knob, value);
        std::vector<ImagePlane> planes = host.renderAll();
        if (host.node().hasError()) {
            std::cout << c.name << " error: " << host.node().lastError() << "\n";
            ++failed;
            continue;
        }
        std::cout << std::left << std::setw(24) << c.name << " " << std::hex << std::setw(16) << std::setfill('0')
                  << std::right << hashPlanes(planes) << std::dec << std::setfill(' ') << "\n";
    }
    return failed ? 1 : 0;
}

// --- The table, from child processes ----------------------------------------------------

bool runChild(const char* self, const Case& c, int renders, Report& report)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The node's own lines and the tensor library's warnings stay out of the table.
        FILE* quiet = std::freopen("/dev/null", "w", stdout);
        (void)quiet;
        const std::string fd = std::to_string(fds[1]);
        const std::string n = std::to_string(renders);
        execl(self, self, "--child", c.name.c_str(), "--renders", n.c_str(), "--report-fd", fd.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) report[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return true;
}

double num(const Report& r, const std::string& k) { return r.count(k) ? std::stod(r.at(k)) : 0.0; }

void printTables(const std::vector<std::pair<const Case*, Report>>& results)
{
    std::cout << std::fixed << std::setprecision(0);
    std::cout << "\nWhole renders: medians of " << num(results[0].second, "renders")
              << " renders after a warm-up, in ms. Networks: time inside their forward calls. Host: the stand-in\n"
                 "host filling the node's planes from its inputs. Own = total - networks - host: the pipeline's own "
                 "cost.\n\n";
    std::cout << "| case | total | inpaint net | colour net | upscale net | host | own | net share | peak RSS MiB | "
                 "RSS before MiB | peak tensors MiB | output hash |\n";
    std::cout << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
    for (const auto& [c, r] : results) {
        const double total = num(r, "total");
        const double nets = num(r, "inpaint") + num(r, "colour") + num(r, "upscale_net");
        std::cout << "| " << c->name << " | " << total << " | " << num(r, "inpaint") << " | " << num(r, "colour")
                  << " | " << num(r, "upscale_net") << " | " << num(r, "fetch") << " | "
                  << total - nets - num(r, "fetch") << " | " << 100.0 * nets / total << "% | "
                  << num(r, "peak_rss_kib") / 1024 << " | " << num(r, "rss_before_kib") / 1024 << " | "
                  << num(r, "peak_tensor_bytes") / (1 << 20) << " | " << r.at("hash") << "|\n";
    }

    std::cout << "\nStages: median ms between the progress reports (frame to 1/11, matte to 2/11, region to 3/11, "
                 "prepare to 4/11,\ninpaint to 5/11, upscale to 6/11, colnet to 7/11, colfill to 8/11, dilate to "
                 "9/11, blur to 10/11, finish to 1.0,\nwrite: the write-out after it).\n\n";
    std::cout << "| case |";
    for (const char* s : kSegmentNames) std::cout << " " << s << " |";
    std::cout << "\n|---|";
    for (int k = 0; k < kSegments; ++k) std::cout << "---:|";
    std::cout << "\n" << std::setprecision(1);
    for (const auto& [c, r] : results) {
        std::cout << "| " << c->name << " |";
        for (const char* s : kSegmentNames) std::cout << " " << num(r, std::string("seg.") + s) << " |";
        std::cout << "\n";
    }

    // The tiled upscaling over a whole frame: its time and how far it raises live memory.
    for (const auto& [c, r] : results) {
        if (c->name.find("fullframe-0.5-2x") == std::string::npos) continue;
        std::cout << "\n" << c->name << ": upscaling stage " << num(r, "seg.upscale") << " ms (network "
                  << num(r, "upscale_net") << " ms); live tensors rise by " << num(r, "upscale_rise_bytes") / (1 << 20)
                  << " MiB during it; one full_res_result is " << 3.0 * c->width * c->height * 4 / (1 << 20) << " MiB";
    }
    std::cout << "\n";
}

int usage()
{
    std::cerr << "usage: zembrix_render_bench [--renders N] [--case NAME]... [--list] | --hashes\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int renders = 5;
    std::vector<std::string> chosen;
    std::string child;
    int reportFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--renders") renders = std::atoi(next().c_str());
        else if (a == "--case") chosen.push_back(next());
        else if (a == "--child") child = next();
        else if (a == "--report-fd") reportFd = std::atoi(next().c_str());
        else if (a == "--hashes") return printHashes();
        else if (a == "--list") {
            for (const Case& c : cases()) std::cout << c.name << "\n";
            return 0;
        } else return usage();
    }
    if (renders < 1) return usage();

    if (!child.empty()) {
        for (const Case& c : cases())
            if (c.name == child) return runCase(c, renders, reportFd);
        return usage();
    }

    std::vector<std::pair<const Case*, Report>> results;
    for (const Case& c : cases()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), c.name) == chosen.end()) continue;
        std::cerr << "running " << c.name << " ..." << std::endl;
        Report r;
        if (!runChild("/proc/self/exe", c, renders, r)) {
            std::cerr << c.name << ": the case failed\n";
            return 1;
        }
        results.emplace_back(&c, r);
    }
    if (results.empty()) return usage();
    std::cout << "threads of the tensor library: " << results[0].second["threads"] << "\n";
    printTables(results);
    return 0;
}
