// Small images of every kind the tile check takes: a 3x2 grey PNG, and
// 16x16 pixels each made with cjpeg and cwebp from a gradient (the line
// above each says how).
#pragma once

#include <cstdint>
#include <string>

namespace samples {

std::string PngGrey3x2();
std::string JpegBaseline();
std::string JpegProgressive();
std::string JpegGreyRestarts();
std::string WebpLossy();
std::string WebpLossless();
std::string WebpAlpha();

}  // namespace samples
