// Fuzz target: any bytes as a PNG file in memory, decoded by our decoder and
// by libpng (tests/fuzz/png_differential.h). A fault (libpng decodes it and
// we fail, a pixel differs, the fast inflater differs from the reference)
// aborts. A file we decode and libpng refuses is written to the log named by
// VEXLOR_FUZZ_LOG with libpng's reason, with a few examples of each reason
// in the folder <log>.inputs; it is no crash.
//
// The mutator knows the format: most mutations change the inflated image
// data, the header or the chunk layout and then compress and checksum the
// file again, so that mutated files get past the CRC and Adler-32 checks to
// the filters, the interlace and the converters. The rest mutate the raw
// bytes, and only some of those have their CRCs repaired.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "png/png_internal.h"
#include "tests/fuzz/png_differential.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Bytes = std::vector<uint8_t>;

// --- The disagreement log -----------------------------------------------------------

struct Log {
    FILE* file = nullptr;
    std::string inputs;
    std::map<std::string, unsigned long> counts;  // inputs by reason
    uint64_t recent[8] = {};  // libFuzzer runs a new input again right away
    unsigned next = 0;
};

Log& TheLog() {
    static Log log;
    return log;
}

// Inputs by outcome, printed at exit: a run that compared no pixels has
// tested nothing.
unsigned long g_outcomes[5];

void PrintOutcomes() {
    std::fprintf(stderr, "png_fuzz outcomes: same %lu, both-reject %lu, ours-only %lu, not-compared %lu, fault %lu\n",
                 g_outcomes[0], g_outcomes[1], g_outcomes[2], g_outcomes[3], g_outcomes[4]);
}

void WriteCounts() {
    Log& log = TheLog();
    if (log.file == nullptr) return;
    for (const auto& c : log.counts) std::fprintf(log.file, "total\t%lu\t%s\n", c.second, c.first.c_str());
    std::fclose(log.file);
    log.file = nullptr;
}

uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// libpng names the chunk before its message ("IEND: chunk data is too
// large"); the counts go by the message.
std::string ReasonKind(const std::string& reason) {
    const size_t colon = reason.find(": ");
    if (colon == std::string::npos || reason.compare(0, colon, "zlib") == 0 ||
        reason.find(' ') < colon)
        return reason;
    return reason.substr(colon + 2);
}

// One line per input for the first few of each reason; counts at exit.
void LogOursOnly(const std::string& reason, const uint8_t* data, size_t size) {
    Log& log = TheLog();
    if (log.file == nullptr) return;
    const uint64_t hash = Fnv1a(data, size);
    for (uint64_t h : log.recent)
        if (h == hash) return;
    log.recent[log.next++ % 8] = hash;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    const unsigned long n = ++log.counts[ReasonKind(reason)];
    if (n > 3) return;
    std::fprintf(log.file, "ours-only\t%s\t%zu bytes\tlibpng: %s\n", name, size, reason.c_str());
    std::fflush(log.file);
    const std::string path = log.inputs + "/" + name + ".png";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// --- Reading and writing chunks --------------------------------------------------------

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(Bytes& out, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.insert(out.end(), b, b + 4);
}

struct Chunk {
    char type[4];
    Bytes data;
};

// The complete chunks after the signature; false when there is no signature.
bool ReadChunks(const uint8_t* data, size_t size, std::vector<Chunk>* chunks) {
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return false;
    for (size_t p = 8; size - p >= 12;) {
        const uint32_t length = Be32(data + p);
        if (length > size - p - 12) break;
        Chunk c;
        std::memcpy(c.type, data + p + 4, 4);
        c.data.assign(data + p + 8, data + p + 8 + length);
        chunks->push_back(std::move(c));
        p += 12 + static_cast<size_t>(length);
    }
    return true;
}

void AppendChunk(Bytes& out, const char* type, const Bytes& data) {
    PutBe32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Gives every complete chunk the CRC of its type and data.
void RepairCrcs(uint8_t* data, size_t size) {
    if (size < 8) return;
    for (size_t p = 8; size - p >= 12;) {
        const uint32_t length = Be32(data + p);
        if (length > size - p - 12) break;
        const uint32_t crc = static_cast<uint32_t>(crc32(0, data + p + 4, length + 4));
        uint8_t* at = data + p + 8 + length;
        at[0] = uint8_t(crc >> 24), at[1] = uint8_t(crc >> 16), at[2] = uint8_t(crc >> 8), at[3] = uint8_t(crc);
        p += 12 + static_cast<size_t>(length);
    }
}

// --- Image geometry of a header, for mutations that keep rows whole -------------------

struct Header {
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 8, colorType = 0, interlace = 0;
};

bool ValidPair(unsigned type, unsigned depth) {
    switch (type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2: case 4: case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

unsigned Bpp(const Header& h) {
    const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
    return channels[h.colorType] * h.bitDepth;
}

// Filtered row lengths (without the filter byte) in stream order.
std::vector<size_t> Rows(const Header& h) {
    std::vector<size_t> rows;
    const unsigned bpp = Bpp(h);
    auto bytes = [&](uint64_t pixels) { return static_cast<size_t>((pixels * bpp + 7) / 8); };
    if (h.interlace == 0) {
        rows.assign(h.height, bytes(h.width));
        return rows;
    }
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
        if (h.width <= x0[p] || h.height <= y0[p]) continue;
        const uint32_t w = (h.width - x0[p] + dx[p] - 1) / dx[p], n = (h.height - y0[p] + dy[p] - 1) / dy[p];
        for (uint32_t r = 0; r < n; ++r) rows.push_back(bytes(w));
    }
    return rows;
}

// --- The structured mutation --------------------------------------------------------

// Images the mutator unpacks; larger ones get byte mutations only.
const uint64_t kMutateMaxRaw = 1u << 20;
const uint32_t kMutateMaxSide = 512;

bool Inflate(const Bytes& z, size_t limit, Bytes* out) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    out->resize(limit);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = out->data();
    s.avail_out = static_cast<uInt>(limit);
    const int r = inflate(&s, Z_FINISH);
    out->resize(limit - s.avail_out);
    inflateEnd(&s);
    return r == Z_STREAM_END || r == Z_BUF_ERROR || r == Z_OK;
}

Bytes Deflate(const Bytes& raw, std::minstd_rand& rng) {
    static const int kStrategies[5] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    z_stream s{};
    const int level = static_cast<int>(rng() % 10);
    const int windowBits = 9 + static_cast<int>(rng() % 7);
    if (deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, kStrategies[rng() % 5]) != Z_OK) return Bytes();
    Bytes out(deflateBound(&s, static_cast<uLong>(raw.size())) + 16);
    s.next_in = const_cast<Bytef*>(raw.data());
    s.avail_in = static_cast<uInt>(raw.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

// Changes the image data row-wise: pixel bytes by libFuzzer's own mutator,
// filter types kept valid most of the time.
void MutateRaw(Bytes& raw, const Header& h, std::minstd_rand& rng) {
    const std::vector<size_t> rows = Rows(h);
    size_t expected = 0;
    for (size_t r : rows) expected += 1 + r;
    switch (rng() % 6) {
        case 0: {  // a new filter type for one row, or for all
            const bool all = rng() % 4 == 0;
            const uint8_t type = static_cast<uint8_t>(rng() % 5);
            size_t at = 0;
            const size_t pick = rows.empty() ? 0 : rng() % rows.size();
            for (size_t i = 0; i < rows.size() && at < raw.size(); at += 1 + rows[i], ++i)
                if (all || i == pick) raw[at] = all ? type : static_cast<uint8_t>(rng() % 5);
            break;
        }
        case 1: {  // the pixel bytes of one row
            size_t at = 0;
            const size_t pick = rows.empty() ? 0 : rng() % rows.size();
            for (size_t i = 0; i < pick; ++i) at += 1 + rows[i];
            if (!rows.empty() && at + 1 + rows[pick] <= raw.size() && rows[pick] > 0) {
                Bytes row(raw.begin() + static_cast<long>(at + 1), raw.begin() + static_cast<long>(at + 1 + rows[pick]));
                row.resize(rows[pick]);
                LLVMFuzzerMutate(row.data(), row.size(), row.size());
                std::copy(row.begin(), row.end(), raw.begin() + static_cast<long>(at + 1));
            }
            break;
        }
        default: {  // anywhere
            const size_t used = std::max<size_t>(raw.size(), 1);
            raw.resize(used + 64);
            raw.resize(LLVMFuzzerMutate(raw.data(), used, raw.size()));
            break;
        }
    }
    // Mostly the exact size (a short or long stream now and then), and
    // mostly valid filter types.
    if (rng() % 16 != 0) {
        const size_t before = raw.size();
        raw.resize(expected);
        for (size_t i = before; i < expected; ++i) raw[i] = static_cast<uint8_t>(rng());
    }
    if (rng() % 16 != 0) {
        size_t at = 0;
        for (size_t r : rows) {
            if (at >= raw.size()) break;
            if (raw[at] > 4) raw[at] = static_cast<uint8_t>(raw[at] % 5);
            at += 1 + r;
        }
    }
}

// A new header: another colour type and depth, interlace, or size. The image
// data is resized to fit and a palette added or dropped as the type needs.
void MutateHeader(Header& h, std::minstd_rand& rng) {
    static const uint8_t kPairs[15][2] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                          {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    switch (rng() % 4) {
        case 0: {
            const auto& p = kPairs[rng() % 15];
            h.colorType = p[0];
            h.bitDepth = p[1];
            break;
        }
        case 1: h.interlace ^= 1; break;
        case 2: h.width = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? kMutateMaxSide : 17)); break;
        default: h.height = 1 + static_cast<uint32_t>(rng() % (rng() % 4 == 0 ? kMutateMaxSide : 17)); break;
    }
}

size_t StructuredMutation(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& rng) {
    std::vector<Chunk> chunks;
    if (!ReadChunks(data, size, &chunks) || chunks.empty() || std::memcmp(chunks[0].type, "IHDR", 4) != 0 ||
        chunks[0].data.size() != 13)
        return 0;
    const uint8_t* ihdr = chunks[0].data.data();
    Header h;
    h.width = Be32(ihdr);
    h.height = Be32(ihdr + 4);
    h.bitDepth = ihdr[8];
    h.colorType = ihdr[9];
    h.interlace = ihdr[12];
    if (!ValidPair(h.colorType, h.bitDepth) || h.interlace > 1 || h.width == 0 || h.height == 0 ||
        h.width > kMutateMaxSide * 4 || h.height > kMutateMaxSide * 4)
        return 0;
    size_t expected = 0;
    for (size_t r : Rows(h)) expected += 1 + r;
    if (expected > kMutateMaxRaw) return 0;

    // The IDAT data joined; where it sat.
    Bytes z;
    size_t firstIdat = chunks.size();
    for (size_t i = 0; i < chunks.size(); ++i)
        if (std::memcmp(chunks[i].type, "IDAT", 4) == 0) {
            if (firstIdat == chunks.size()) firstIdat = i;
            z.insert(z.end(), chunks[i].data.begin(), chunks[i].data.end());
        }
    if (firstIdat == chunks.size()) return 0;
    Bytes raw;
    Inflate(z, expected + 64, &raw);

    const unsigned what = rng() % 8;
    if (what < 5) {
        MutateRaw(raw, h, rng);
    } else if (what < 7) {
        MutateHeader(h, rng);
        size_t now = 0;
        for (size_t r : Rows(h)) now += 1 + r;
        if (now > kMutateMaxRaw) return 0;
        const size_t before = raw.size();
        raw.resize(now);
        for (size_t i = before; i < now; ++i) raw[i] = static_cast<uint8_t>(rng());
        // Filter types in range for the new rows.
        size_t at = 0;
        for (size_t r : Rows(h)) {
            if (raw[at] > 4) raw[at] = static_cast<uint8_t>(raw[at] % 5);
            at += 1 + r;
        }
    }
    // (what == 7: the same data, compressed and chunked anew.)

    Bytes out(kSignature, kSignature + 8);
    Bytes header(13);
    const uint32_t w = h.width, hh = h.height;
    const uint8_t fields[13] = {uint8_t(w >> 24),  uint8_t(w >> 16),  uint8_t(w >> 8),  uint8_t(w),
                                uint8_t(hh >> 24), uint8_t(hh >> 16), uint8_t(hh >> 8), uint8_t(hh),
                                h.bitDepth,        h.colorType,       ihdr[10],         ihdr[11],
                                h.interlace};
    std::memcpy(header.data(), fields, 13);
    AppendChunk(out, "IHDR", header);
    bool havePalette = false, haveEnd = false;
    for (size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        const bool isIdat = std::memcmp(c.type, "IDAT", 4) == 0;
        const bool isPlte = std::memcmp(c.type, "PLTE", 4) == 0;
        if (isPlte) {
            // Grey images have no palette.
            if ((h.colorType & 2) == 0) continue;
            havePalette = true;
        }
        if (i == firstIdat) {
            if (h.colorType == 3 && !havePalette) {
                Bytes palette(3 * (1 + rng() % 256));
                for (uint8_t& b : palette) b = static_cast<uint8_t>(rng());
                AppendChunk(out, "PLTE", palette);
                havePalette = true;
            }
            // One IDAT, or pieces of any size, with empty ones now and then.
            const Bytes zz = Deflate(raw, rng);
            const size_t piece = rng() % 2 ? zz.size() + 1 : 1 + rng() % 64;
            for (size_t at = 0; at < zz.size() || at == 0; at += piece) {
                const size_t n = std::min(piece, zz.size() - at);
                AppendChunk(out, "IDAT", Bytes(zz.begin() + static_cast<long>(at), zz.begin() + static_cast<long>(at + n)));
                if (rng() % 16 == 0) AppendChunk(out, "IDAT", Bytes());
                if (zz.empty()) break;
            }
            continue;
        }
        if (isIdat) continue;
        if (std::memcmp(c.type, "IEND", 4) == 0) haveEnd = true;
        AppendChunk(out, c.type, c.data);
    }
    if (!haveEnd && rng() % 8 != 0) AppendChunk(out, "IEND", Bytes());
    if (out.size() > maxSize) return 0;
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Which CPU paths this process takes: VEXLOR_CPU=plain must turn them all off.
    const PngCpuFeatures& cpu = PngCpu();
    const char* mode = std::getenv("VEXLOR_CPU");
    std::fprintf(stderr, "png_fuzz: VEXLOR_CPU=%s; decoder uses avx2 %d ssse3 %d pclmul %d bmi2 %d sse4.1 %d\n",
                 mode ? mode : "(unset)", cpu.avx2, cpu.ssse3, cpu.pclmul, cpu.bmi2, cpu.sse41);
    std::atexit(PrintOutcomes);
    if (const char* path = std::getenv("VEXLOR_FUZZ_LOG")) {
        Log& log = TheLog();
        log.file = std::fopen(path, "a");
        log.inputs = std::string(path) + ".inputs";
        std::string mkdir = "mkdir -p '" + log.inputs + "'";
        if (log.file == nullptr || std::system(mkdir.c_str()) != 0) {
            std::fprintf(stderr, "png_fuzz: cannot write the log %s\n", path);
            std::exit(1);
        }
        std::atexit(WriteCounts);
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    if (rng() % 8 != 0) {
        const size_t n = StructuredMutation(data, size, maxSize, rng);
        if (n != 0) return n;
    }
    const size_t n = LLVMFuzzerMutate(data, size, maxSize);
    if (rng() % 8 != 0) RepairCrcs(data, n);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const pngtest::DiffResult r = pngtest::CompareWithLibpng(data, size);
    ++g_outcomes[static_cast<int>(r.outcome)];
    if (r.outcome == pngtest::DiffOutcome::kFault) {
        std::fprintf(stderr, "png_fuzz: differs from libpng: %s\n", r.detail.c_str());
        std::abort();
    }
    if (r.outcome == pngtest::DiffOutcome::kOursOnly) LogOursOnly(r.libpngReason, data, size);
    return 0;
}
