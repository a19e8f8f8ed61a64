// The plain twin of PngVerify: the same chunk checks, the image data
// inflated whole into one block and checked there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/Verify.h"

namespace pngtest {

// The result PngVerify must give for every input.
PngVerifyResult PngVerifyWholeImage(const uint8_t* data, size_t size);

}  // namespace pngtest
