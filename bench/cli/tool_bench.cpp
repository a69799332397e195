// The command-line tool as whole processes, side by side with OpenImageIO's own copy of
// the same files. It writes a half-float RGB plate and a one-channel matte at 8x8,
// 1920x1080 and 3840x2160 into a scratch folder, then runs rounds: in each round, for
// every size, a pass-through (`--img plate --out out.exr` against
// `oiiotool plate -o copy.exr`) and a render with the matte (against oiiotool reading
// both files and writing them as one). Every run is a child process timed from fork to
// reap; its peak memory is the child's own (wait4). The first round warms the caches and
// is not counted.
//
// The 8x8 runs measure each program's fixed cost (for the tool mostly the loading of
// the tensor library); the ratios take it out:
//   time per pixel   (tool - tool at 8x8) / (oiiotool - oiiotool at 8x8), medians
//   memory           (peak - peak at 8x8), the tool's over oiiotool's, medians
//
//   zembrix_tool_bench [--tool PATH]... [--oiiotool PATH] [--runs N] [--no-matte]
//                      [--size WxH]... [--keep DIR]
//
// Several --tool give one column each (a build from before a change and one after, in
// one run); the default is the tool built with this program.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Size {
    int width;
    int height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
    double pixels() const { return static_cast<double>(width) * height; }
};

struct Run {
    double seconds = 0;
    double peakMiB = 0;
};

// A value from the position, the same for every run, with enough detail that the
// compression has real work to do.
float noise(int x, int y, int c)
{
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xffffu) / 65535.0f;
}

bool writeExr(const std::string& path, int w, int h, const std::vector<std::string>& names,
              const std::vector<float>& pixels)
{
    const int n = static_cast<int>(names.size());
    OIIO::ImageSpec spec(w, h, n, OIIO::TypeDesc::HALF);
    spec.channelnames = names;
    spec.alpha_channel = names == std::vector<std::string>{"A"} ? 0 : -1;
    auto out = OIIO::ImageOutput::create(path);
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) || !out->close()) {
        std::cerr << "cannot write " << path << ": " << (out ? out->geterror() : OIIO::geterror()) << "\n";
        return false;
    }
    return true;
}

// Soft gradients with fine grain in every channel, rows top-down as the file holds them.
bool writePlate(const std::string& path, const Size& s)
{
    std::vector<float> px(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 3);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double u = (x + 0.5) / s.width, v = (y + 0.5) / s.height;
                const double base = c == 0 ? u : c == 1 ? v : 0.5 * (u + v);
                px[(static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)) * 3 +
                   static_cast<size_t>(c)] = static_cast<float>(0.8 * base + 0.1 * noise(x, y, c));
            }
    return writeExr(path, s.width, s.height, {"R", "G", "B"}, px);
}

// One elliptical blob over about a tenth of the frame, with a soft rim a few pixels wide.
bool writeMatte(const std::string& path, const Size& s)
{
    std::vector<float> px(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
    const double k = std::sqrt(0.1 / M_PI);
    const double a = k * s.width, b = k * s.height, cx = 0.55 * s.width, cy = 0.45 * s.height, edge = 4.0;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const double dx = (x + 0.5 - cx) / a, dy = (y + 0.5 - cy) / b;
            const double outside = (std::sqrt(dx * dx + dy * dy) - 1.0) * std::min(a, b);
            px[static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)] =
                static_cast<float>(std::clamp(0.5 - outside / edge, 0.0, 1.0));
        }
    return writeExr(path, s.width, s.height, {"A"}, px);
}

// Runs one command to its end with its output streams in `log`; false when it could not
// start or did not exit with 0.
bool runOnce(const std::vector<std::string>& argv, const std::string& log, Run& run)
{
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int none = open("/dev/null", O_RDONLY);
        if (fd < 0 || none < 0) _exit(126);
        dup2(none, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v)
{
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int usage()
{
    std::cerr << "usage: zembrix_tool_bench [--tool PATH]... [--oiiotool PATH] [--runs N] [--no-matte] "
                 "[--size WxH]... [--keep DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> tools;
    std::string oiiotool = "oiiotool";
    std::string keep;
    int runs = 5;
    bool withMatte = true;
    std::vector<Size> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--tool") tools.push_back(next());
        else if (a == "--oiiotool") oiiotool = next();
        else if (a == "--runs") runs = std::atoi(next().c_str());
        else if (a == "--no-matte") withMatte = false;
        else if (a == "--keep") keep = next();
        else if (a == "--size") {
            Size s{};
            if (std::sscanf(next().c_str(), "%dx%d", &s.width, &s.height) != 2 || s.width < 1 || s.height < 1)
                return usage();
            sizes.push_back(s);
        } else return usage();
    }
    if (runs < 1) return usage();
    if (tools.empty()) tools.push_back(ZEMBRIX_TOOL_FILE);
    if (sizes.empty()) sizes = {Size{1920, 1080}, Size{3840, 2160}};
    // The fixed costs come from the 8x8 runs, so they are always measured.
    if (std::none_of(sizes.begin(), sizes.end(), [](const Size& s) { return s.width == 8 && s.height == 8; }))
        sizes.insert(sizes.begin(), Size{8, 8});

    std::string dir;
    if (keep.empty()) {
        char pattern[] = "/tmp/zembrix-tool-bench.XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = pattern;
    } else {
        dir = keep;
        std::error_code ec;
        fs::create_directories(dir, ec);
    }
    std::cerr << "writing the inputs into " << dir << " ...\n";
    for (const Size& s : sizes)
        if (!writePlate(dir + "/plate-" + s.name() + ".exr", s) ||
            (withMatte && !writeMatte(dir + "/matte-" + s.name() + ".exr", s)))
            return 1;

    // What runs, in the order of a round: the yardstick first, then each tool.
    struct Job {
        std::string key;  // size/mode/program
        std::vector<std::string> argv;
    };
    std::vector<std::string> modes{"pass"};
    if (withMatte) modes.push_back("matte");
    std::vector<std::string> programs{"oiiotool"};
    for (size_t t = 0; t < tools.size(); ++t) programs.push_back("tool" + std::to_string(t + 1));
    std::vector<Job> round;
    for (const Size& s : sizes)
        for (const std::string& mode : modes) {
            const std::string plate = dir + "/plate-" + s.name() + ".exr";
            const std::string matte = dir + "/matte-" + s.name() + ".exr";
            const std::string key = s.name() + "/" + mode + "/";
            if (mode == "pass") round.push_back({key + "oiiotool", {oiiotool, plate, "-o", dir + "/copy.exr"}});
            else
                round.push_back({key + "oiiotool", {oiiotool, plate, matte, "--chappend", "-o", dir + "/copy.exr"}});
            for (size_t t = 0; t < tools.size(); ++t) {
                std::vector<std::string> a{tools[t], "--img", plate, "--out", dir + "/out.exr"};
                if (mode == "matte") a.insert(a.end(), {"--matte", matte});
                round.push_back({key + programs[t + 1], a});
            }
        }

    std::map<std::string, std::vector<double>> seconds, peaks;
    for (int r = 0; r <= runs; ++r) {
        std::cerr << (r == 0 ? "warm-up round" : "round " + std::to_string(r) + " of " + std::to_string(runs))
                  << " ...\n";
        for (const Job& job : round) {
            for (const char* out : {"/copy.exr", "/out.exr"}) std::remove((dir + out).c_str());
            Run run;
            const std::string log = dir + "/last-run.log";
            if (!runOnce(job.argv, log, run)) {
                std::cerr << job.key << " failed; its output is in " << log << "\n";
                return 1;
            }
            if (r == 0) continue;
            seconds[job.key].push_back(run.seconds);
            peaks[job.key].push_back(run.peakMiB);
        }
    }

    std::cout << "Whole processes, medians of " << runs << " rounds after a warm-up round.\n";
    std::cout << "oiiotool: " << oiiotool << "\n";
    for (size_t t = 0; t < tools.size(); ++t) std::cout << "tool" << t + 1 << ": " << tools[t] << "\n";
    std::cout << "pass: --img plate --out out.exr, against oiiotool plate -o copy.exr\n"
                 "matte: --img plate --matte matte --out out.exr, against oiiotool plate matte --chappend -o "
                 "copy.exr\n\n";
    std::cout << "| size | mode | program | time s | peak MiB |\n|---|---|---|---:|---:|\n";
    std::cout << std::fixed;
    for (const Size& s : sizes)
        for (const std::string& mode : modes)
            for (const std::string& p : programs) {
                const std::string key = s.name() + "/" + mode + "/" + p;
                std::cout << "| " << s.name() << " | " << mode << " | " << p << " | " << std::setprecision(3)
                          << median(seconds[key]) << " | " << std::setprecision(0) << median(peaks[key]) << " |\n";
            }

    std::cout << "\nBeyond each program's own 8x8 run, the tool over oiiotool:\n\n";
    std::cout << "| size | mode | program | time ratio | memory ratio |\n|---|---|---|---:|---:|\n";
    const std::string fixed = Size{8, 8}.name();
    for (const Size& s : sizes) {
        if (s.width == 8 && s.height == 8) continue;
        for (const std::string& mode : modes)
            for (size_t t = 1; t < programs.size(); ++t) {
                auto beyond = [&](std::map<std::string, std::vector<double>>& m, const std::string& program) {
                    return median(m[s.name() + "/" + mode + "/" + program]) - median(m[fixed + "/" + mode + "/" + program]);
                };
                std::cout << "| " << s.name() << " | " << mode << " | " << programs[t] << " | " << std::setprecision(2)
                          << beyond(seconds, programs[t]) / beyond(seconds, "oiiotool") << " | "
                          << beyond(peaks, programs[t]) / beyond(peaks, "oiiotool") << " |\n";
            }
    }

    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
