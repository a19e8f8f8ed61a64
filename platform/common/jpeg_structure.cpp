#include "platform/jpeg_structure.h"

#include <cstring>

namespace {

// Marker codes (the byte after 0xFF).
constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDqt = 0xDB, kDnl = 0xDC, kDri = 0xDD, kDhp = 0xDE,
                  kExp = 0xDF, kDht = 0xC4, kDac = 0xCC;

bool IsRst(uint8_t m) { return m >= 0xD0 && m <= 0xD7; }
// SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool IsSof(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDht && m != 0xC8 && m != kDac; }

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

// The frame header as far as the scans need it.
struct Frame {
    bool seen = false;
    uint8_t components[4] = {};
    int componentCount = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// An SOF segment's content s of sl bytes.
JpegStructure ReadFrame(const uint8_t* s, uint32_t sl, uint32_t maxSide, Frame* frame) {
    if (frame->seen) return JpegStructure::kNoFrame;
    if (sl < 6) return JpegStructure::kBadLength;
    const uint32_t h = Be16(s + 1), w = Be16(s + 3), nf = s[5];
    if (nf < 1 || nf > 4 || sl != 6 + 3 * nf) return JpegStructure::kBadLength;
    if (w == 0 || h == 0) return JpegStructure::kBadMarker;
    if (w > maxSide || h > maxSide) return JpegStructure::kTooLarge;
    for (uint32_t i = 0; i < nf; ++i) {
        const uint8_t hv = s[6 + 3 * i + 1];
        if ((hv >> 4) < 1 || (hv >> 4) > 4 || (hv & 15) < 1 || (hv & 15) > 4) return JpegStructure::kBadMarker;
        frame->components[i] = s[6 + 3 * i];
    }
    frame->componentCount = static_cast<int>(nf);
    frame->seen = true;
    frame->width = w;
    frame->height = h;
    return JpegStructure::kOk;
}

// A DHT segment's content: tables of a class and id byte, 16 counts, then
// that many values.
JpegStructure ReadHuffmanTables(const uint8_t* s, uint32_t sl) {
    uint32_t off = 0;
    while (off < sl) {
        if (sl - off < 17 || (s[off] >> 4) > 1 || (s[off] & 15) > 3) return JpegStructure::kBadLength;
        uint32_t values = 0;
        for (int i = 1; i <= 16; ++i) values += s[off + i];
        if (values > 256 || sl - off - 17 < values) return JpegStructure::kBadLength;
        off += 17 + values;
    }
    return JpegStructure::kOk;
}

// A DQT segment's content: tables of a precision and id byte, then 64
// values of 1 or 2 bytes.
JpegStructure ReadQuantizationTables(const uint8_t* s, uint32_t sl) {
    uint32_t off = 0;
    while (off < sl) {
        const uint32_t precision = s[off] >> 4;
        if (precision > 1 || (s[off] & 15) > 3) return JpegStructure::kBadLength;
        const uint32_t table = 1 + 64 * (precision + 1);
        if (sl - off < table) return JpegStructure::kBadLength;
        off += table;
    }
    return JpegStructure::kOk;
}

// An SOS segment's content: its components must be the frame's.
JpegStructure ReadScanHeader(const uint8_t* s, uint32_t sl, const Frame& frame) {
    if (!frame.seen) return JpegStructure::kNoFrame;
    if (sl < 1) return JpegStructure::kBadLength;
    const uint32_t ns = s[0];
    if (ns < 1 || ns > 4 || sl != 4 + 2 * ns) return JpegStructure::kBadLength;
    for (uint32_t i = 0; i < ns; ++i) {
        if (std::memchr(frame.components, s[1 + 2 * i], static_cast<size_t>(frame.componentCount)) == nullptr)
            return JpegStructure::kBadMarker;
    }
    return JpegStructure::kOk;
}

// The entropy-coded data from *pos on, which runs to the first 0xFF that is
// neither stuffed nor a restart marker; *pos is left on that 0xFF.
JpegStructure SkipEntropyCodedData(const uint8_t* d, size_t n, size_t* pos, uint32_t restartInterval) {
    int nextRestart = 0;
    for (;;) {
        const void* ff = std::memchr(d + *pos, 0xFF, n - *pos);
        if (ff == nullptr) return JpegStructure::kCut;
        *pos = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d);
        if (n - *pos < 2) return JpegStructure::kCut;
        const uint8_t next = d[*pos + 1];
        if (next == 0x00) {
            *pos += 2;
        } else if (IsRst(next)) {
            if (restartInterval == 0 || next != 0xD0 + nextRestart) return JpegStructure::kBadRestart;
            nextRestart = (nextRestart + 1) & 7;
            *pos += 2;
        } else {
            return JpegStructure::kOk;  // a marker (or fill bytes before one): the segment loop reads it
        }
    }
}

}  // namespace

JpegStructure CheckJpegStructure(const uint8_t* d, size_t n, uint32_t maxSide, uint32_t* width, uint32_t* height) {
    if (n < 2 || d[0] != 0xFF || d[1] != kSoi) return JpegStructure::kNoSoi;
    size_t pos = 2;
    Frame frame;
    int scans = 0;
    uint32_t restartInterval = 0;
    for (;;) {
        if (pos >= n) return JpegStructure::kCut;
        if (d[pos] != 0xFF) return JpegStructure::kBadMarker;
        while (pos < n && d[pos] == 0xFF) ++pos;
        if (pos >= n) return JpegStructure::kCut;
        const uint8_t m = d[pos++];
        if (m == kEoi) {
            if (scans == 0) return JpegStructure::kNoScan;
            return pos == n ? JpegStructure::kOk : JpegStructure::kTrailing;
        }
        // Reserved codes (below SOF0), markers that stand alone or only
        // inside a scan, and the kinds of file no tile is.
        if (m < 0xC0 || m == kSoi || IsRst(m) || m == kDnl || m == kDhp || m == kExp)
            return JpegStructure::kBadMarker;
        if (n - pos < 2) return JpegStructure::kCut;
        const uint32_t length = Be16(d + pos);
        if (length < 2) return JpegStructure::kBadLength;
        if (n - pos < length) return JpegStructure::kCut;
        const uint8_t* s = d + pos + 2;
        const uint32_t sl = length - 2;
        pos += length;
        JpegStructure segment = JpegStructure::kOk;
        if (IsSof(m)) {
            segment = ReadFrame(s, sl, maxSide, &frame);
            if (segment == JpegStructure::kOk) {
                if (width) *width = frame.width;
                if (height) *height = frame.height;
            }
        } else if (m == kDht) {
            segment = ReadHuffmanTables(s, sl);
        } else if (m == kDqt) {
            segment = ReadQuantizationTables(s, sl);
        } else if (m == kDri) {
            if (sl != 2) return JpegStructure::kBadLength;
            restartInterval = Be16(s);
        } else if (m == kSos) {
            segment = ReadScanHeader(s, sl, frame);
            if (segment == JpegStructure::kOk) {
                ++scans;
                segment = SkipEntropyCodedData(d, n, &pos, restartInterval);
            }
        }
        // APPn, COM, DAC, JPGn and the like are skipped by their length.
        if (segment != JpegStructure::kOk) return segment;
    }
}

const char* JpegStructureName(JpegStructure result) {
    switch (result) {
        case JpegStructure::kOk: return "ok";
        case JpegStructure::kNoSoi: return "no-soi";
        case JpegStructure::kBadMarker: return "bad-marker";
        case JpegStructure::kBadLength: return "bad-length";
        case JpegStructure::kNoFrame: return "no-frame";
        case JpegStructure::kNoScan: return "no-scan";
        case JpegStructure::kBadRestart: return "bad-restart";
        case JpegStructure::kCut: return "cut";
        case JpegStructure::kTrailing: return "trailing";
        case JpegStructure::kTooLarge: return "too-large";
    }
    return "?";
}
