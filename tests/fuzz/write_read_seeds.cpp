// Writes the seed files of fuzz_read into the folder it is given: small images of every
// kind the tool reads, so that the fuzzer starts from inside each reader.
#include <cstdio>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace {

// The table in main fills its rows by position, so a member added or moved here needs the same
// change in every row.
struct Seed {
    const char* name;
    std::vector<std::string> channels;
    OIIO::TypeDesc type;
    int displayWidth, displayHeight;
    int x, y, width, height;  // the data window
    const char* compression;  // nullptr: the format's default
    int tile;                 // 0: scanlines
    // When given, it has one entry per name in `channels`, in the same order.
    std::vector<OIIO::TypeDesc> channelTypes;  // empty: all of `type`
};

bool write(const std::string& folder, const Seed& s)
{
    OIIO::ImageSpec spec(s.width, s.height, static_cast<int>(s.channels.size()), s.type);
    spec.x = s.x;
    spec.y = s.y;
    // The display window keeps its origin at 0, 0, so a negative x or y gives overscan:
    // overscan.exr spans columns -2 to 9 around a display of 0 to 7.
    spec.full_width = s.displayWidth;
    spec.full_height = s.displayHeight;
    spec.channelnames = s.channels;
    spec.channelformats = s.channelTypes;
    // The constructor marks an alpha channel by the channel count alone; here the names decide,
    // and -1 stands for none.
    spec.alpha_channel = -1;
    for (size_t c = 0; c < s.channels.size(); ++c)
        if (s.channels[c] == "A") spec.alpha_channel = static_cast<int>(c);
    if (s.compression) spec.attribute("compression", s.compression);
    if (s.tile) spec.tile_width = spec.tile_height = s.tile;
    std::vector<float> pixels;
    // Interleaved, rows outermost, as write_image expects. Values run from 0.0 to 1.0 in tenths,
    // which integer formats hold without clipping: i = 2, j = 1, c = 3 gives 32 % 11 = 10, stored
    // as 1.0.
    for (int j = 0; j < s.height; ++j)
        for (int i = 0; i < s.width; ++i)
            for (size_t c = 0; c < s.channels.size(); ++c)
                pixels.push_back(static_cast<float>((i * 7 + j * 3 + static_cast<int>(c) * 5) % 11) / 10.0f);
    const std::string path = folder + "/" + s.name;
    // The extension of the name picks the writer.
    auto out = OIIO::ImageOutput::create(path);
    // Closing counts as part of the write, since a writer may put out its last data only then.
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) || !out->close()) {
        std::fprintf(stderr, "write_read_seeds: cannot write %s: %s\n", path.c_str(), OIIO::geterror().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_read_seeds FOLDER\n");
        return 2;
    }
    using T = OIIO::TypeDesc;
    const Seed seeds[] = {
        {"layers.exr", {"R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B", "id.object"}, T::HALF, 24, 16,
         3, 2, 13, 9, "zip", 0, {T::HALF, T::HALF, T::HALF, T::HALF, T::FLOAT, T::HALF, T::HALF, T::HALF, T::FLOAT}},
        {"overscan.exr", {"R", "G", "B", "A"}, T::FLOAT, 8, 6, -2, -1, 12, 8, "piz", 4, {}},
        {"matte.exr", {"A"}, T::HALF, 10, 10, 2, 3, 5, 4, "rle", 0, {}},
        {"rgba.png", {"R", "G", "B", "A"}, T::UINT8, 7, 5, 0, 0, 7, 5, nullptr, 0, {}},
        {"grey16.png", {"Y"}, T::UINT16, 6, 6, 0, 0, 6, 6, nullptr, 0, {}},
        {"rgb.tif", {"R", "G", "B"}, T::UINT8, 6, 4, 0, 0, 6, 4, "lzw", 0, {}},
        {"rgba16.tif", {"R", "G", "B", "A"}, T::UINT16, 20, 18, 0, 0, 20, 18, "zip", 16, {}},
        {"float.tif", {"Y"}, T::FLOAT, 5, 3, 0, 0, 5, 3, nullptr, 0, {}},
    };
    bool ok = true;
    // The call stands before `ok`, so one failed seed does not keep the later ones from being
    // written.
    for (const Seed& s : seeds) ok = write(argv[1], s) && ok;
    return ok ? 0 : 1;
}
