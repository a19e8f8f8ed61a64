// The decoding of the raster formats the engine does not decode itself
// (JPEG, WebP), for one purpose: telling whether a body is one whole, valid
// image. libjpeg-turbo and libwebp in the native build, the Windows Imaging
// Component on Win32, as libcurl and WinInet stand for HTTP.
//
// Every decoder warning is a failure: a JPEG that a decoder only "recovers"
// (a cut stream padded with a made-up EOI, a corrupt scan resynchronised, a
// marker out of place) is no whole image. The pixels are decoded and thrown
// away; nothing of them is kept.
//
// Threads: any number of threads may check images at once.
#pragma once

#include <cstddef>
#include <cstdint>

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
