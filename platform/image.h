// The decoding of the raster formats the engine does not decode itself
// (JPEG, WebP), for one purpose: telling whether a body is one whole, valid
// image. libjpeg-turbo and libwebp in the native build, the Windows Imaging
// Component on Win32, as libcurl and WinInet stand for HTTP.
//
// Every decoder warning is a failure: a JPEG that a decoder only "recovers"
// (a cut stream padded with a made-up EOI, a corrupt scan resynchronised, a
// marker out of place) is no whole image. The check decodes the pixels and
// throws them away; the decode (for a tile turned into PNG) keeps them.
//
// Threads: any number of threads may check images at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class PlatformImageFormat { kJpeg, kWebp };

enum class PlatformImageResult {
    kOk,
    kDamaged,      // not one whole image of its format: cut, corrupt, a warning
    kTooLarge,     // wider or taller than the caller's cap
    kUnsupported,  // a feature of the format not taken (an animated WebP, an arithmetic-coded JPEG on Win32)
    kNoDecoder,    // this platform cannot decode the format at all
};

// True when images of format can be checked on this platform (WebP on
// Windows only where its codec is installed).
bool PlatformCanCheckImage(PlatformImageFormat format);

// The platform's name as a message about what it cannot decode names it
// ("Linux", "Windows").
const char* PlatformImageSystemName();

// Decodes the whole of data[0..size) as one image of format, at most maxSide
// pixels wide and high. *width and *height (may be null) receive its size
// when it is kOk.
PlatformImageResult PlatformCheckImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                       uint32_t* width, uint32_t* height);

// The same judgement as PlatformCheckImage, keeping the pixels: on kOk
// *rgba holds *width * *height pixels of 8-bit red, green, blue and straight
// (not premultiplied) alpha, top row first; a JPEG's alpha is 255. Decoded
// at full quality (the exact IDCT, smooth chroma upsampling), so that the
// pixels are those other decoders give. On any other result *rgba is empty.
PlatformImageResult PlatformDecodeImage(PlatformImageFormat format, const uint8_t* data, size_t size, uint32_t maxSide,
                                        uint32_t* width, uint32_t* height, std::vector<uint8_t>* rgba);
