#pragma once

// Running zembrix-render as a child process and making and reading image files for it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "zembrix-cli-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path_ = name.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The files in a test's folder, sorted, without the harness's own.
inline std::vector<std::string> filesIn(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != ".stdout" && e.path().filename() != ".stderr") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `program` with `args`, standard output and error captured through files in `dir`,
// with `extraEnv` ("NAME=value") added to the environment.
inline Result runProgram(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
                      const std::vector<std::string>& extraEnv = {})
{
    const std::string outFile = dir / ".stdout", errFile = dir / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (rc != 0) {
        r.err = "spawn failed";
        return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

inline Result runTool(const std::vector<std::string>& args, const TempDir& dir)
{
    return runProgram(ZEMBRIX_RENDER_EXE, args, dir);
}

// Runs the tool with standard error on a terminal (and standard output on the same one);
// returns everything the terminal received.
inline Result runToolOnTerminal(const std::vector<std::string>& args)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    Result r;
    if (pid < 0) return r;
    if (pid == 0) {
        std::vector<std::string> all{ZEMBRIX_RENDER_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ZEMBRIX_RENDER_EXE, argv.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed its side
        r.err.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

// An image file's windows, channels and float pixels (rows top-down, interleaved), as stored.
struct FileImage {
    OIIO::ImageSpec spec;
    std::vector<float> pixels;

    // x, y in the file's own coordinates (top-down). Throws std::out_of_range outside the
    // data window, for a channel the file lacks, or when the pixels were never read.
    float at(int x, int y, int c) const
    {
        if (x < spec.x || x >= spec.x + spec.width || y < spec.y || y >= spec.y + spec.height || c < 0 ||
            c >= spec.nchannels)
            throw std::out_of_range("no pixel " + std::to_string(x) + ", " + std::to_string(y) + " channel " +
                                    std::to_string(c) + " in a " + std::to_string(spec.width) + "x" +
                                    std::to_string(spec.height) + " image of " + std::to_string(spec.nchannels) +
                                    " channels");
        size_t i = (static_cast<size_t>(y - spec.y) * static_cast<size_t>(spec.width) + static_cast<size_t>(x - spec.x)) *
                       static_cast<size_t>(spec.nchannels) +
                   static_cast<size_t>(c);
        return pixels.at(i);
    }
    int channel(const std::string& name) const { return spec.channelindex(name); }
};

inline FileImage readFile(const std::string& path)
{
    FileImage f;
    // Colours as stored, not premultiplied on the way in.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return f;
    }
    f.spec = in->spec();
    f.pixels.resize(static_cast<size_t>(f.spec.width) * static_cast<size_t>(f.spec.height) *
                    static_cast<size_t>(f.spec.nchannels));
    EXPECT_TRUE(in->read_image(0, 0, 0, f.spec.nchannels, OIIO::TypeDesc::FLOAT, f.pixels.data())) << in->geterror();
    return f;
}

// Writes a file with the given windows (x, y, width, height; y down) and channels, each
// pixel's value from `value(channel, x, y)`, colours not premultiplied; in square tiles of
// `tile` pixels when it is not 0.
inline void writeFile(const std::string& path, const std::vector<std::string>& channels, OIIO::TypeDesc type,
                      std::array<int, 4> display, std::array<int, 4> data,
                      const std::function<float(int c, int x, int y)>& value, int tile = 0)
{
    OIIO::ImageSpec spec(data[2], data[3], static_cast<int>(channels.size()), type);
    spec.x = data[0];
    spec.y = data[1];
    spec.full_x = display[0];
    spec.full_y = display[1];
    spec.full_width = display[2];
    spec.full_height = display[3];
    spec.tile_width = spec.tile_height = tile;
    spec.channelnames = channels;
    spec.alpha_channel = -1;
    spec.attribute("oiio:UnassociatedAlpha", 1);  // written as given
    for (size_t c = 0; c < channels.size(); ++c)
        if (channels[c] == "A") spec.alpha_channel = static_cast<int>(c);
    std::vector<float> px;
    for (int y = data[1]; y < data[1] + data[3]; ++y)
        for (int x = data[0]; x < data[0] + data[2]; ++x)
            for (size_t c = 0; c < channels.size(); ++c) px.push_back(value(static_cast<int>(c), x, y));
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << OIIO::geterror();
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// A matte of `size` whose alpha is 1 inside [x0, x1) x [y0, y1) (file coordinates) and 0 elsewhere.
inline std::function<float(int, int, int)> rectangle(int x0, int y0, int x1, int y1)
{
    return [=](int, int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1 ? 1.0f : 0.0f; };
}

}  // namespace clitest
