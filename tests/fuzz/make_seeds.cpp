// Writes a seed corpus for png_fuzz: small images of every colour type and
// bit depth, plain and interlaced, in every encoding.
#include <cstdio>
#include <string>

#include "tests/png/png_builder.h"

using namespace pngtest;

// Nests 15 colour type and depth pairs, 2 interlace settings and 4 modes, so a full run writes 120
// files; the first that cannot be opened ends it with 1, keeping the earlier ones.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: png_fuzz_seeds <folder>\n");
        return 2;
    }
    const unsigned pairs[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                   {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    int n = 0;
    for (const auto& p : pairs)
        for (int interlace = 0; interlace < 2; ++interlace)
            for (int mode = 0; mode < 4; ++mode) {
                RawImage img;
                img.colorType = static_cast<uint8_t>(p[0]);
                img.bitDepth = static_cast<uint8_t>(p[1]);
                img.interlace = static_cast<uint8_t>(interlace);
                // Sizes run from 5x3 to 14x6 with the mode; interlaced, heights 3 and 4 leave
                // Adam7's third pass empty, as it starts at row 4.
                img.width = 5 + static_cast<uint32_t>(mode) * 3;
                img.height = 3 + static_cast<uint32_t>(mode);
                // Three bytes per entry, 2^depth entries: depth 4 gives 48 bytes, depth 8 gives
                // 768.
                if (img.colorType == 3) img.palette.assign(3u << img.bitDepth > 768 ? 768 : 3u << img.bitDepth, 0x40);
                const Bytes png = MakePng(img, PatternRows(img, static_cast<uint32_t>(n)), 5,
                                          static_cast<Deflate>(mode), mode == 3 ? 7 : 0, mode == 3 ? 1 : 0);
                // Increments n only after PatternRows used it, so seed7.png holds pattern 7.
                const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".png";
                // Binary mode keeps Windows from expanding 0x0A bytes; fopen does not create the
                // folder.
                FILE* f = std::fopen(path.c_str(), "wb");
                if (!f) return 1;
                std::fwrite(png.data(), 1, png.size(), f);
                std::fclose(f);
            }
    std::printf("%d seeds\n", n);
    return 0;
}
