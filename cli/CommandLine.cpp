/*
 * Turns the argument list into an Options value in one left-to-right pass, and holds the help
 * text. Each flag's value goes through a helper that checks it, and the first problem found leaves
 * as a UsageError, so no partly filled Options is returned. Whether the required flags were given
 * is checked only after the whole list has been read. No file is opened here and knob names are
 * not checked.
 */
#include "cli/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zcli {
namespace {

double parseFrame(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale ERANGE would otherwise reject a good number.
    errno = 0;
    double v = std::strtod(begin, &end);
    // The whole text must be consumed: "12abc" stops at 'a' and fails, empty text leaves end at
    // begin, and "inf" and "nan" parse but are not finite.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError("--frame needs a number, not '" + text + "'");
    return v;
}

std::uint64_t parseMemory(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    double unit = 1;
    // A unit counts only as the single last character. "8G" gives 8 * 2^30 = 8589934592; in
    // "512MB" the 'M' is not last, so end stays on it and the check below throws.
    if (end != begin && *end != '\0' && end[1] == '\0') {
        switch (*end) {
        case 'K': case 'k': unit = 0x1p10; ++end; break;
        case 'M': case 'm': unit = 0x1p20; ++end; break;
        case 'G': case 'g': unit = 0x1p30; ++end; break;
        case 'T': case 't': unit = 0x1p40; ++end; break;
        default: break;
        }
    }
    v *= unit;
    // The range is tested after scaling, so "0.5K" passes as 512 while "0.5" fails. Staying below
    // 2^63 keeps the cast defined, and the leading digit rules out signs, spaces and ".5G".
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < 1 || v >= 0x1p63 ||
        !std::isdigit(static_cast<unsigned char>(text[0])))
        throw UsageError("--memory-limit needs a size such as 512M or 8G, not '" + text + "'");
    return static_cast<std::uint64_t>(v);
}

// Throws before touching slot or seen, so a repeated flag never replaces the first value.
void setOnce(std::string& slot, bool& seen, const std::string& flag, const std::string& value)
{
    if (seen) throw UsageError(flag + " is given twice");
    if (value.empty()) throw UsageError(flag + " needs a file name");
    slot = value;
    seen = true;
}

}  // namespace

std::string usageLine()
{
    return "usage: zembrix-render --img IMAGE --out OUTPUT [--matte MATTE] [--set KNOB=VALUE]... [--frame N]\n"
           "                      [--plugin FILE] [--memory-limit SIZE]\n";
}

std::string usageText()
{
    return usageLine() +
           "\n"
           "Renders one Zembrix node: IMAGE is its img input, MATTE its matte input (without it the\n"
           "image passes through), and every layer of its output is written to OUTPUT.\n"
           "\n"
           "  --img IMAGE       image file for input 0 (any format OpenImageIO reads)\n"
           "  --out OUTPUT      file to write; its extension picks the format\n"
           "  --matte MATTE     matte file for input 1; its alpha marks what is repainted\n"
           "  --set KNOB=VALUE  sets a knob from the text a saved script holds, e.g.\n"
           "                    --set process_scale=0.5 --set \"matte_dilation=20 20\"; repeatable,\n"
           "                    applied in order after the input files are read\n"
           "  --frame N         the frame to render (default 1)\n"
           "  --plugin FILE     the plug-in file to load (default: the Zembrix.so built with this tool)\n"
           "  --memory-limit SIZE\n"
           "                    refuses input files whose render would need more memory than SIZE\n"
           "                    (bytes, or with K, M, G or T for powers of 1024; default: the\n"
           "                    machine's physical memory)\n"
           "  --help            prints this text\n"
           "\n"
           "Exit status: 0 written, 1 the node reported an error (nothing written), 2 a usage error or a\n"
           "file that cannot be read or written.\n";
}

Options parseCommandLine(const std::vector<std::string>& args)
{
    Options o;
    bool seenImage = false, seenOutput = false, seenMatte = false, seenPlugin = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only: "--set=process_scale=0.5" becomes "--set" and
        // "process_scale=0.5".
        if (flag.rfind("--", 0) == 0) {
            size_t eq = flag.find('=');
            if (eq != std::string::npos) {
                inlineValue = flag.substr(eq + 1);
                flag = flag.substr(0, eq);
            }
        }
        if (flag == "--help" || flag == "-h") {
            // Parsing goes on after help, so a bad argument elsewhere still throws.
            o.help = true;
            continue;
        }
        const bool known = flag == "--img" || flag == "--out" || flag == "--matte" || flag == "--set" ||
                           flag == "--frame" || flag == "--plugin" || flag == "--memory-limit";
        if (!known) {
            if (flag.rfind("-", 0) == 0) throw UsageError("unknown flag '" + flag + "'");
            throw UsageError("unexpected argument '" + flag + "'");
        }
        std::string value;
        // An optional tells "--img=", whose empty value setOnce refuses, from "--img", which takes
        // the next argument.
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
            // The next argument is taken whatever it starts with, which lets "--frame -5" work.
            value = args[++i];
        }
        if (flag == "--img") {
            setOnce(o.image, seenImage, flag, value);
        } else if (flag == "--out") {
            setOnce(o.output, seenOutput, flag, value);
        } else if (flag == "--matte") {
            std::string m;
            setOnce(m, seenMatte, flag, value);
            o.matte = m;
        } else if (flag == "--plugin") {
            std::string p;
            setOnce(p, seenPlugin, flag, value);
            o.plugin = p;
        } else if (flag == "--memory-limit") {
            if (o.memoryLimit) throw UsageError("--memory-limit is given twice");
            o.memoryLimit = parseMemory(value);
        } else if (flag == "--frame") {
            if (o.frame) throw UsageError("--frame is given twice");
            o.frame = parseFrame(value);
        } else {  // --set
            size_t eq = value.find('=');
            // A knob needs a name, but its value may be empty or hold further '=' signs.
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--set needs KNOB=VALUE, not '" + value + "'");
            o.knobs.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    }
    // Help alone is a valid command line, so this comes before the required flags.
    if (o.help) return o;
    if (!seenImage) throw UsageError("--img is required");
    if (!seenOutput) throw UsageError("--out is required");
    return o;
}

}  // namespace zcli
