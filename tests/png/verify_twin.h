// The plain twin of PngVerify's image data check: the whole filtered image
// inflated into one block and its filter types read there. PngVerify checks
// the same data as it streams by, in a fixed amount of memory. The chunk
// checks are not twinned: the native tests judge them against libpng and
// zlib (tests/png/reference/verify_reference.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "png/verify.h"

namespace pngtest {

// For a file whose chunks PngVerify accepts: PNG_VERIFY_OK when its image
// data is whole and right, PNG_VERIFY_BAD_IMAGE_DATA when not, what
// PngVerify must then say; PNG_VERIFY_NO_MEMORY when the block cannot be
// had (up to 134 MB at the side cap).
PngVerifyResult PngVerifyImageDataWhole(const uint8_t* data, size_t size);

}  // namespace pngtest
