// The frame of a JPEG file read without decoding it, for a decoder that
// does not tell a recovered stream from a whole one (the Windows Imaging
// Component decodes a JPEG without EOI, or with a marker in its scan, and
// says nothing). It checks:
//   - SOI first, then marker segments, each marker 0xFF (fill bytes allowed)
//     and a code that may stand there: no second SOI, no RST outside a scan,
//     no hierarchical (DHP, EXP) or DNL segment, nothing after EOI;
//   - every segment's length at least 2 and within the file, and inside
//     SOF, SOS, DHT, DQT and DRI the length the content says;
//   - one frame (SOF) before the first scan, of 1 to 4 components, a width
//     and height other than 0 and at most the cap;
//   - at least one scan (SOS), whose components are the frame's; within a
//     scan's entropy-coded data every 0xFF is stuffed (FF 00), a fill before
//     a marker, or a restart marker, RST0..RST7 in turn, and only when DRI
//     set an interval;
//   - EOI, and as the last two bytes.
// It does not decode the entropy-coded data: whether a scan holds the
// right number of blocks is the decoder's to tell.
#pragma once

#include <cstddef>
#include <cstdint>

enum class JpegStructure {
    kOk,
    kNoSoi,       // does not begin with SOI
    kBadMarker,   // a byte that is no marker where one belongs, or a marker out of place
    kBadLength,   // a segment's length that its content contradicts
    kNoFrame,     // a scan before any SOF, or a second SOF
    kNoScan,      // EOI without a scan
    kBadRestart,  // a restart marker out of turn or without DRI
    kCut,         // ends before EOI
    kTrailing,    // bytes after EOI
    kTooLarge,    // wider or taller than the cap
};

JpegStructure CheckJpegStructure(const uint8_t* data, size_t size, uint32_t maxSide, uint32_t* width,
                                 uint32_t* height);

// A short name of a result ("ok", "bad-marker", ...).
const char* JpegStructureName(JpegStructure result);
