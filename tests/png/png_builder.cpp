/*
 * Builds PNG files, zlib streams and single deflate blocks for tests, including streams whose
 * fields the caller chooses one by one. Every compressed bit passes through a BitWriter, so blocks
 * written one after another share its partly filled byte and may start in mid-byte. For a whole
 * image, PatternRows makes scanlines, FilterImage turns them into filtered bytes, Zlib compresses
 * those, IdatChunks cuts the stream, and Png joins the chunks behind the signature. Dynamic blocks
 * come either from token statistics, through Tokenize and HuffmanLengths, or from explicit
 * lengths, through DynamicHeader and Emit. The output depends on the arguments alone, so a case
 * gives the same bytes on each run.
 */
#include "tests/png/png_builder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>

namespace pngtest {

// Takes the low count bits of value, lowest first, and fills each byte from its bit 0 up; higher
// bits of value are ignored. Bits(1, 1) and then Bits(2, 2) on an empty writer leave m_acc at 5
// and m_count at 3. A byte reaches m_out only once it has eight bits.
void BitWriter::Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        m_acc |= ((value >> i) & 1u) << m_count;
        if (++m_count == 8) {
            m_out.push_back(static_cast<uint8_t>(m_acc));
            m_acc = 0;
            m_count = 0;
        }
    }
}

// Sends the code's top bit first by feeding Bits one bit at a time. A length of 0 writes nothing.
void BitWriter::Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i > 0; --i) Bits((code >> (i - 1)) & 1u, 1);
}

// Pads with zero bits, for instance five of them when m_count is 3, and does nothing on a byte
// boundary.
void BitWriter::AlignToByte() {
    if (m_count > 0) Bits(0, 8 - m_count);
}

void BitWriter::Byte(uint8_t b) { Bits(b, 8); }

// The result refers to the writer's own buffer, so it must be copied if it is to outlive the
// writer. Without the padding, up to seven pending bits would be missing from it.
const Bytes& BitWriter::Finish() {
    AlignToByte();
    return m_out;
}

// Bitwise CRC-32 in reflected form: the register starts as all ones and is inverted at the end, so
// empty input gives 0.
uint32_t RefCrc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Both sums are reduced after each byte, so they cannot overflow whatever n is. Empty input gives
// 1; the single byte 0x61 gives 0x00620062.
uint32_t RefAdler32(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

std::vector<Token> Tokenize(const Bytes& data, unsigned maxDistance) {
    std::vector<Token> tokens;
    // Hash chains over 3-byte prefixes; short search, good enough for tests.
    std::vector<int> head(1 << 15, -1), prev(data.size(), -1);
    // Reads three bytes, so i + 3 must not exceed the data size; both uses test that first.
    // Different prefixes may share a hash, which is harmless because the search compares the real
    // bytes.
    auto hash = [&](size_t i) { return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & 0x7FFF; };
    size_t i = 0;
    while (i < data.size()) {
        unsigned bestLen = 0, bestDist = 0;
        if (maxDistance > 0 && i + 3 <= data.size()) {
            int cand = head[hash(i)];
            // head holds the newest position for a hash and prev links each position to the next
            // older one, with -1 ending the chain. Looking at 32 candidates at most bounds the
            // time on repetitive data.
            for (int tries = 0; cand >= 0 && tries < 32; ++tries, cand = prev[cand]) {
                const size_t dist = i - static_cast<size_t>(cand);
                // The chain runs from newest to oldest, so once one distance is too large, all
                // later ones are too.
                if (dist > maxDistance) break;
                // The match may run past i into the bytes it is itself producing, as deflate
                // allows: five equal bytes become one literal and a match of length 4 at distance
                // 1.
                unsigned len = 0;
                while (len < 258 && i + len < data.size() && data[cand + len] == data[i + len]) ++len;
                // The strict comparison keeps the nearest of equally long matches, which needs no
                // more distance extra bits than a farther one.
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = static_cast<unsigned>(dist);
                }
            }
        }
        // Deflate has no match shorter than 3, so a hash collision or a shorter hit falls back to
        // one literal.
        const size_t step = bestLen >= 3 ? bestLen : 1;
        if (bestLen >= 3)
            tokens.push_back(Token{static_cast<uint16_t>(bestLen), static_cast<uint16_t>(bestDist), 0});
        else
            tokens.push_back(Token{0, 0, data[i]});
        // Positions inside a match are entered too, so later matches can start there. Entering
        // them only after the search keeps a position from finding itself.
        for (size_t k = 0; k < step; ++k, ++i) {
            if (i + 3 <= data.size()) {
                const int h = hash(i);
                prev[i] = head[h];
                head[h] = static_cast<int>(i);
            }
        }
    }
    return tokens;
}

namespace {

// Smallest match length for each of the symbols 257 to 285; the extra bits hold what is added to
// it. Length 258 has an entry of its own with no extra bits.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header sends the lengths of the code-length code. Trailing zeros in
// this order can be left out.
const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Finds the last base not above len, which must be at least 3. Length 20 gives index 12 (base 19),
// so symbol 269 with the value 1 in two extra bits; 258 gives index 28, not 27.
unsigned LengthSymbol(unsigned len) {
    unsigned s = 0;
    while (s + 1 < 29 && kLengthBase[s + 1] <= len) ++s;
    return s;  // index 0..28 (symbol 257 + s)
}
// The same search for distances, from 1 up: distance 100 gives symbol 13 (base 97) with the value
// 3 in five extra bits.
unsigned DistSymbol(unsigned dist) {
    unsigned s = 0;
    while (s + 1 < 30 && kDistBase[s + 1] <= dist) ++s;
    return s;
}

// Canonical codes (MSB-first values) for lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    unsigned count[16] = {};
    for (uint8_t l : lengths) ++count[l];
    // Unused symbols have length 0 and must not take up code space.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    // The first code of each length follows the last one of the length before, shifted left by
    // one. Lengths {2, 1, 3, 3} give the first codes 0, 2 and 6, so the symbols get 10, 0, 110 and
    // 111 in binary.
    for (unsigned l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// Huffman code lengths limited to maxBits (frequencies halved until they fit).
std::vector<uint8_t> HuffmanLengths(std::vector<uint32_t> freq, unsigned maxBits) {
    const size_t n = freq.size();
    for (;;) {
        std::vector<uint8_t> lengths(n, 0);
        struct Node {
            uint64_t weight;
            int index;
        };
        // parent is indexed by node: the leaves come first, in symbol order, then the merged
        // nodes. The value -1 marks a node without a parent, which in the end is only the root.
        std::vector<int> parent;
        auto cmp = [](const Node& a, const Node& b) { return a.weight > b.weight; };
        std::priority_queue<Node, std::vector<Node>, decltype(cmp)> q(cmp);
        std::vector<int> leafOf;
        for (size_t s = 0; s < n; ++s)
            if (freq[s]) {
                q.push(Node{freq[s], static_cast<int>(parent.size())});
                parent.push_back(-1);
                leafOf.push_back(static_cast<int>(s));
            }
        const size_t leaves = leafOf.size();
        if (leaves == 0) return lengths;
        // A lone symbol would sit at the root with depth 0 and have no bits to write, so it gets a
        // one-bit code.
        if (leaves == 1) {
            lengths[leafOf[0]] = 1;
            return lengths;
        }
        while (q.size() > 1) {
            Node a = q.top();
            q.pop();
            Node b = q.top();
            q.pop();
            const int id = static_cast<int>(parent.size());
            parent.push_back(-1);
            parent[a.index] = id;
            parent[b.index] = id;
            q.push(Node{a.weight + b.weight, id});
        }
        bool fits = true;
        // A leaf's code length is the number of steps from it up to the root.
        for (size_t k = 0; k < leaves; ++k) {
            unsigned depth = 0;
            for (int p = static_cast<int>(k); parent[p] >= 0; p = parent[p]) ++depth;
            if (depth > maxBits) fits = false;
            lengths[leafOf[k]] = static_cast<uint8_t>(depth);
        }
        if (fits) return lengths;
        // Rounding up keeps a used symbol at 1 or more, so none loses its code. Repeated halving
        // brings all weights to 1, where the tree is balanced: at most 9 levels for 286 symbols
        // and 5 for 19, within the limits of 15 and 7 used here.
        for (uint32_t& f : freq)
            if (f) f = (f + 1) / 2;
    }
}

// Writes a block's body after its header. The lengths and codes must be the ones the header
// describes, and must cover each symbol the tokens use as well as 256.
void WriteTokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<uint8_t>& litLen,
                 const std::vector<uint32_t>& litCode, const std::vector<uint8_t>& distLen,
                 const std::vector<uint32_t>& distCode) {
    for (const Token& t : tokens) {
        if (t.length == 0) {
            w.Code(litCode[t.literal], litLen[t.literal]);
            continue;
        }
        const unsigned ls = LengthSymbol(t.length);
        w.Code(litCode[257 + ls], litLen[257 + ls]);
        w.Bits(t.length - kLengthBase[ls], kLengthExtra[ls]);
        const unsigned ds = DistSymbol(t.distance);
        w.Code(distCode[ds], distLen[ds]);
        w.Bits(t.distance - kDistBase[ds], kDistExtra[ds]);
    }
    // Symbol 256 ends the block; without it a decoder would read the next block's header as more
    // tokens.
    w.Code(litCode[256], litLen[256]);
}

}  // namespace

// n must be at most 65535 because the length field has 16 bits; Zlib splits its data to keep to
// this. With n equal to 0, data is not read and may be null.
void WriteStoredBlock(BitWriter& w, const uint8_t* data, size_t n, bool final) {
    w.Bits(final ? 1 : 0, 1);
    w.Bits(0, 2);
    w.AlignToByte();
    w.Bits(static_cast<uint32_t>(n), 16);
    // The length is followed by its ones' complement as a check: n = 5 gives 0x0005 and then
    // 0xFFFA.
    w.Bits(static_cast<uint32_t>(~n) & 0xFFFF, 16);
    for (size_t i = 0; i < n; ++i) w.Byte(data[i]);
}

void WriteFixedBlock(BitWriter& w, const std::vector<Token>& tokens, bool final) {
    // Symbols 286 and 287 never occur in data but must be counted: they are among the 152 codes of
    // 8 bits, which start at 48, and so put the first 9-bit code at (48 + 152) * 2 = 400.
    std::vector<uint8_t> lit(288), dist(32, 5);
    for (unsigned s = 0; s < 288; ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    w.Bits(final ? 1 : 0, 1);
    w.Bits(1, 2);
    WriteTokens(w, tokens, lit, CanonicalCodes(lit), dist, CanonicalCodes(dist));
}

void WriteDynamicBlock(BitWriter& w, const std::vector<Token>& tokens, bool final, unsigned hlit, unsigned hdist) {
    std::vector<uint32_t> litFreq(286, 0), distFreq(30, 0);
    for (const Token& t : tokens) {
        if (t.length == 0) {
            ++litFreq[t.literal];
        } else {
            ++litFreq[257 + LengthSymbol(t.length)];
            ++distFreq[DistSymbol(t.distance)];
        }
    }
    // The end-of-block symbol is not among the tokens but occurs once in each block, so it needs a
    // code.
    litFreq[256] = 1;
    std::vector<uint8_t> litLen = HuffmanLengths(litFreq, 15);
    std::vector<uint8_t> distLen = HuffmanLengths(distFreq, 15);
    unsigned nlit = 286, ndist = 30;
    while (nlit > 257 && litLen[nlit - 1] == 0) --nlit;
    while (ndist > 1 && distLen[ndist - 1] == 0) --ndist;
    // A caller's count replaces the trimmed one as it stands. The 5-bit header fields hold 257 to
    // 288 for hlit and 1 to 32 for hdist.
    if (hlit) nlit = hlit;
    if (hdist) ndist = hdist;
    // The padding with zero lengths lets a count beyond the 286 or 30 real symbols be read from
    // the vectors below.
    litLen.resize(std::max<size_t>(nlit, 288), 0);
    distLen.resize(std::max<size_t>(ndist, 32), 0);

    // Code-length sequence with runs (16 repeats, 17/18 zeros).
    std::vector<uint8_t> all(litLen.begin(), litLen.begin() + nlit);
    // Both sets of lengths form one sequence, as in the format, so a run may cross from the
    // literal lengths into the distance lengths.
    all.insert(all.end(), distLen.begin(), distLen.begin() + ndist);
    struct Cl {
        uint8_t sym, extra, extraBits;
    };
    std::vector<Cl> seq;
    for (size_t i = 0; i < all.size();) {
        size_t run = 1;
        while (i + run < all.size() && all[i + run] == all[i]) ++run;
        // Symbol 18 covers 11 to 138 zeros and 17 covers 3 to 10, so the longer form is tried
        // first. A run of 150 zeros becomes 138 (extra 127) and then 12 (extra 1).
        if (all[i] == 0 && run >= 11) {
            const size_t r = std::min<size_t>(run, 138);
            seq.push_back({18, static_cast<uint8_t>(r - 11), 7});
            i += r;
        } else if (all[i] == 0 && run >= 3) {
            seq.push_back({17, static_cast<uint8_t>(run - 3), 3});
            i += run;
        } else if (run >= 4) {
            // Symbol 16 repeats the previous length 3 to 6 times, so the value itself goes first
            // and the run must be at least 4. Eight equal lengths become the value, a repeat of 6
            // (extra 3) and one more plain value.
            seq.push_back({all[i], 0, 0});
            const size_t r = std::min<size_t>(run - 1, 6);
            seq.push_back({16, static_cast<uint8_t>(r - 3), 2});
            i += 1 + r;
        } else {
            seq.push_back({all[i], 0, 0});
            ++i;
        }
    }
    std::vector<uint32_t> clFreq(19, 0);
    for (const Cl& c : seq) ++clFreq[c.sym];
    // These lengths are sent in 3 bits each, hence the limit of 7.
    std::vector<uint8_t> clLen = HuffmanLengths(clFreq, 7);
    unsigned hclen = 19;
    while (hclen > 4 && clLen[kOrder[hclen - 1]] == 0) --hclen;
    const std::vector<uint32_t> clCode = CanonicalCodes(clLen);

    // The field order is fixed by the format: final flag, block type 2, the three counts less
    // their minimums of 257, 1 and 4, the code-length lengths, and then the sequence coded with
    // them.
    w.Bits(final ? 1 : 0, 1);
    w.Bits(2, 2);
    w.Bits(nlit - 257, 5);
    w.Bits(ndist - 1, 5);
    w.Bits(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; ++i) w.Bits(clLen[kOrder[i]], 3);
    for (const Cl& c : seq) {
        w.Code(clCode[c.sym], clLen[c.sym]);
        w.Bits(c.extra, c.extraBits);
    }
    WriteTokens(w, tokens, litLen, CanonicalCodes(litLen), distLen, CanonicalCodes(distLen));
}

// Works out one canonical code without building the whole table: the first code of the symbol's
// length plus the number of earlier symbols with that length. The lengths need not form a complete
// code, so a case can write symbols under a faulty one. A symbol of length 0 writes nothing.
void Emit(BitWriter& w, const std::vector<uint8_t>& lengths, unsigned symbol) {
    unsigned count[16] = {}, next[16] = {};
    for (uint8_t l : lengths) ++count[l];
    count[0] = 0;
    unsigned code = 0;
    for (unsigned l = 1; l < 16; ++l) next[l] = code = (code + count[l - 1]) << 1;
    for (unsigned s = 0; s < symbol; ++s)
        if (lengths[s] == lengths[symbol]) ++next[lengths[symbol]];
    w.Code(next[lengths[symbol]], lengths[symbol]);
}

// Writes the header only; the caller goes on with Emit for the body and its end symbol. lit needs
// at least 257 entries and dist at least 1, and a clLengths that is given needs all 19. Both
// by-value parameters are filled in here when empty.
void DynamicHeader(BitWriter& w, bool final, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                   std::vector<ClStep> seq, std::vector<uint8_t> clLengths) {
    if (clLengths.empty())
        for (unsigned s = 0; s < 19; ++s) clLengths.push_back(s < 13 ? 4 : 5);  // 13/16 + 6/32: complete
    if (seq.empty()) {
        // Lengths 0 to 15 are their own code-length symbols and take no extra bits.
        for (uint8_t l : lit) seq.push_back({l, 0, 0});
        for (uint8_t l : dist) seq.push_back({l, 0, 0});
    }
    w.Bits(final ? 1 : 0, 1);
    w.Bits(2, 2);
    w.Bits(static_cast<uint32_t>(lit.size() - 257), 5);
    w.Bits(static_cast<uint32_t>(dist.size() - 1), 5);
    w.Bits(15, 4);
    for (unsigned i = 0; i < 19; ++i) w.Bits(clLengths[kOrder[i]], 3);
    for (const ClStep& s : seq) {
        Emit(w, clLengths, s.symbol);
        w.Bits(s.extra, s.extraBits);
    }
}

// Read as one big-endian number the two bytes are 30876, a multiple of 31, as the zlib header
// check demands.
void ZlibHeader(BitWriter& w) {
    w.Bits(0x78, 8);
    w.Bits(0x9C, 8);
}

// data is the uncompressed input. The last block may end in mid-byte, so alignment comes first;
// the checksum then goes out high byte first, unlike the fields written by Bits.
void ZlibTrailer(BitWriter& w, const Bytes& data) {
    w.AlignToByte();
    const uint32_t a = RefAdler32(data.data(), data.size());
    for (int s = 24; s >= 0; s -= 8) w.Byte(static_cast<uint8_t>(a >> s));
}

Bytes Zlib(const Bytes& data, Deflate mode) {
    BitWriter w;
    ZlibHeader(w);
    // Small blocks let Mixed reach all three kinds on modest input: 7000 bytes give a stored and a
    // fixed block of 3000 each and a dynamic one of 1000.
    const size_t blockSize = mode == Deflate::Mixed ? 3000 : 60000;
    size_t pos = 0;
    int index = 0;
    // The body runs at least once, so empty data still yields the one final block that a deflate
    // stream must have.
    do {
        const size_t n = std::min(blockSize, data.size() - pos);
        const bool final = pos + n == data.size();
        Bytes part(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
        Deflate m = mode;
        if (mode == Deflate::Mixed) m = index % 3 == 0 ? Deflate::Stored : index % 3 == 1 ? Deflate::Fixed : Deflate::Dynamic;
        if (m == Deflate::Stored) {
            // Stored blocks hold at most 65535 bytes.
            size_t off = 0;
            // Also runs once for an empty part. The final flag is set only on the last piece of
            // the last part, since a decoder stops after a block that carries it.
            do {
                const size_t k = std::min<size_t>(65535, n - off);
                WriteStoredBlock(w, part.data() + off, k, final && off + k == n);
                off += k;
            } while (off < n);
        } else {
            // Matches must not reach before this block's data only for
            // clarity; deflate allows it, and Tokenize stays inside part.
            const std::vector<Token> tokens = Tokenize(part);
            if (m == Deflate::Fixed)
                WriteFixedBlock(w, tokens, final);
            else
                WriteDynamicBlock(w, tokens, final);
        }
        pos += n;
        ++index;
    } while (pos < data.size());
    ZlibTrailer(w, data);
    return w.Finish();
}

Bytes Ihdr(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType, uint8_t interlace,
           uint8_t compression, uint8_t filter) {
    Bytes d;
    for (uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
    d.push_back(bitDepth);
    d.push_back(colorType);
    d.push_back(compression);
    d.push_back(filter);
    // The interlace byte comes last in the chunk, though its parameter stands before compression
    // and filter.
    d.push_back(interlace);
    return d;
}

Bytes ChunkBytes(const Chunk& c) {
    Bytes out;
    const uint32_t n = static_cast<uint32_t>(c.data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    // The CRC covers the type and the data but not the four length bytes, hence the offset of 4.
    // badCrc flips one bit, leaving the rest of the chunk as it was.
    uint32_t crc = RefCrc32(out.data() + 4, out.size() - 4);
    if (c.badCrc) crc ^= 1;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
    return out;
}

// Chunks are written just as given, with no order enforced and no IEND added, so a case can build
// any layout.
Bytes Png(const std::vector<Chunk>& chunks) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Chunk& c : chunks) {
        const Bytes b = ChunkBytes(c);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<Chunk> IdatChunks(const Bytes& zlib, size_t piece, int empties) {
    std::vector<Chunk> out;
    // The fallback to 1 keeps the loop step above zero for an empty stream. Otherwise 10 bytes in
    // pieces of 4 give chunks of 4, 4 and 2 bytes.
    if (piece == 0) piece = zlib.size() ? zlib.size() : 1;
    for (size_t pos = 0; pos < zlib.size(); pos += piece) {
        const size_t n = std::min(piece, zlib.size() - pos);
        out.push_back(Chunk{"IDAT", Bytes(zlib.begin() + static_cast<long>(pos), zlib.begin() + static_cast<long>(pos + n))});
        for (int e = 0; e < empties; ++e) out.push_back(Chunk{"IDAT", {}});
    }
    if (out.empty()) out.push_back(Chunk{"IDAT", {}});
    return out;
}

unsigned BitsPerPixel(const RawImage& img) {
    // Colour types 2, 4 and 6 have 3, 2 and 4 samples; grey, palette and any other value count as
    // one.
    const unsigned samples = img.colorType == 2 ? 3 : img.colorType == 4 ? 2 : img.colorType == 6 ? 4 : 1;
    return samples * img.bitDepth;
}

std::vector<Bytes> PatternRows(const RawImage& img, uint32_t seed) {
    const unsigned bpp = BitsPerPixel(img);
    // Rows are rounded up to whole bytes: 5 pixels of 1 bit take one byte. They start zeroed,
    // which the OR of packed pixels below relies on.
    const size_t rowBytes = (static_cast<size_t>(img.width) * bpp + 7) / 8;
    std::vector<Bytes> rows(img.height, Bytes(rowBytes));
    uint32_t s = seed * 2654435761u + 1;
    const unsigned paletteSize = static_cast<unsigned>(img.palette.size() / 3);
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            // The generator steps once per pixel in row order, and its unsigned wraparound is
            // intended.
            s = s * 1103515245u + 12345u;
            // Smooth areas with noise, so that filters and matches both matter.
            const uint32_t v = ((x * 7 + y * 3) & 0xFF) ^ (((s >> 16) & 7) == 0 ? (s >> 8) & 0xFF : 0);
            // Pixels under 8 bits take one pass; wider ones take one pass per byte, with b as the
            // bit offset inside the pixel.
            for (unsigned b = 0; b < bpp; b += (bpp < 8 ? bpp : 8)) {
                const size_t bit = static_cast<size_t>(x) * bpp + b;
                if (bpp < 8) {
                    unsigned value = v & ((1u << bpp) - 1);
                    if (img.colorType == 3 && paletteSize) value %= paletteSize;
                    // The leftmost pixel takes the highest bits: at 2 bits per pixel, pixel 1
                    // starts at bit 2 and is shifted left by 4.
                    rows[y][bit / 8] |= static_cast<uint8_t>(value << (8 - bpp - bit % 8));
                } else {
                    uint8_t value = static_cast<uint8_t>(v + b * 13 + ((s >> (b % 24)) & 3));
                    if (img.colorType == 3 && paletteSize) value = static_cast<uint8_t>(value % paletteSize);
                    rows[y][bit / 8] = value;
                }
            }
        }
    }
    return rows;
}

namespace {

// Ties go to a, then b, then c. A decoder must make the same choice to restore the bytes, so the
// order of the tests matters.
uint8_t PaethPredict(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// Predicts from the unfiltered row and the unfiltered row above; d is the distance in bytes to the
// pixel on the left. Neighbours outside the image count as 0, and a null prev means there is no
// row above.
void AppendFiltered(Bytes& out, const Bytes& row, const Bytes* prev, unsigned type, unsigned d) {
    out.push_back(static_cast<uint8_t>(type));
    for (size_t j = 0; j < row.size(); ++j) {
        const int a = j >= d ? row[j - d] : 0;
        const int b = prev ? (*prev)[j] : 0;
        const int c = prev && j >= d ? (*prev)[j - d] : 0;
        int pred = 0;
        switch (type) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = PaethPredict(a, b, c); break;
            default: break;
        }
        // The difference wraps modulo 256: 5 less a prediction of 10 is stored as 251, and adding
        // 10 again gives 5.
        out.push_back(static_cast<uint8_t>(row[j] - pred));
    }
}

// Modes 0 to 4 use that filter throughout, 5 cycles through all five, and any other value scatters
// them by a fixed hash of the row index.
unsigned PickFilter(int mode, size_t index) {
    if (mode >= 0 && mode <= 4) return static_cast<unsigned>(mode);
    if (mode == 5) return static_cast<unsigned>(index % 5);
    return static_cast<unsigned>((index * 2654435761u >> 7) % 5);
}

}  // namespace

Bytes FilterImage(const RawImage& img, const std::vector<Bytes>& rows, int filterMode) {
    const unsigned bpp = BitsPerPixel(img);
    // For pixels under 8 bits the filters look back one whole byte.
    const unsigned d = bpp >= 8 ? bpp / 8 : 1;
    Bytes out;
    // Counts scanlines across all the interlace passes, so the choice of filter runs on from one
    // pass to the next.
    size_t index = 0;
    if (img.interlace == 0) {
        for (size_t y = 0; y < rows.size(); ++y, ++index)
            AppendFiltered(out, rows[y], y ? &rows[y - 1] : nullptr, PickFilter(filterMode, index), d);
        return out;
    }
    static const unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
        // A pass without pixels adds nothing, not even a filter byte. The test also keeps the
        // unsigned subtraction below from wrapping.
        if (img.width <= x0[p] || img.height <= y0[p]) continue;
        // Rounds up to count the columns of the pass: for width 5, the sixth pass (start 1, step
        // 2) has (5 - 1 + 1) / 2 = 2, columns 1 and 3.
        const uint32_t pw = (img.width - x0[p] + dx[p] - 1) / dx[p];
        // Each pass is filtered as an image of its own, so its first row has no row above.
        Bytes prev;
        bool first = true;
        for (uint32_t y = y0[p]; y < img.height; y += dy[p], ++index) {
            Bytes pr((static_cast<size_t>(pw) * bpp + 7) / 8, 0);
            for (uint32_t i = 0; i < pw; ++i) {
                const size_t sx = static_cast<size_t>(x0[p] + i * dx[p]) * bpp;
                const size_t dxBits = static_cast<size_t>(i) * bpp;
                if (bpp < 8) {
                    // Depths of 1, 2 and 4 bits divide a byte evenly, so a packed pixel never
                    // spans two bytes.
                    const unsigned v = (rows[y][sx / 8] >> (8 - bpp - sx % 8)) & ((1u << bpp) - 1);
                    pr[dxBits / 8] |= static_cast<uint8_t>(v << (8 - bpp - dxBits % 8));
                } else {
                    std::memcpy(&pr[dxBits / 8], &rows[y][sx / 8], bpp / 8);
                }
            }
            AppendFiltered(out, pr, first ? nullptr : &prev, PickFilter(filterMode, index), d);
            prev = pr;
            first = false;
        }
    }
    return out;
}

Bytes MakePng(const RawImage& img, const std::vector<Bytes>& rows, int filterMode, Deflate mode, size_t idatPiece,
              int empties) {
    std::vector<Chunk> chunks;
    chunks.push_back(Chunk{"IHDR", Ihdr(img.width, img.height, img.bitDepth, img.colorType, img.interlace)});
    // The palette has to come before the first IDAT chunk.
    if (!img.palette.empty()) chunks.push_back(Chunk{"PLTE", img.palette});
    for (Chunk& c : IdatChunks(Zlib(FilterImage(img, rows, filterMode), mode), idatPiece, empties))
        chunks.push_back(std::move(c));
    chunks.push_back(Chunk{"IEND", {}});
    return Png(chunks);
}

Bytes DeclaredOnlyPng(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType, uint8_t interlace) {
    std::vector<Chunk> chunks{Chunk{"IHDR", Ihdr(width, height, bitDepth, colorType, interlace)}};
    if (colorType == 3) {
        Bytes palette;
        for (unsigned i = 0; i < 256; ++i) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
        chunks.push_back(Chunk{"PLTE", palette});
    }
    BitWriter w;
    ZlibHeader(w);
    // With no data the whole stream is 11 bytes: 2 of header, 1 holding the block bits, 4 for the
    // length and its complement, and 4 of checksum.
    WriteStoredBlock(w, nullptr, 0, true);
    ZlibTrailer(w, {});
    chunks.push_back(Chunk{"IDAT", w.Finish()});
    chunks.push_back(Chunk{"IEND", {}});
    return Png(chunks);
}

}  // namespace pngtest
