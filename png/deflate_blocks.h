// The block writer shared by the near and the optimal compressors: a
// token stream coded as dynamic-Huffman blocks, each with its own codes of
// at most 15 bits. Internal to png/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deflate_blocks {

struct Token {
    uint16_t length;  // 0: a literal
    uint16_t value;   // the literal, or the distance (1 .. 32768)
};

class Bits {
public:
    explicit Bits(std::vector<uint8_t>* out) : m_out(out) {}
    void Put(uint32_t value, unsigned count) {
        m_acc |= uint64_t{value} << m_count;
        m_count += count;
        while (m_count >= 8) {
            m_out->push_back(static_cast<uint8_t>(m_acc));
            m_acc >>= 8;
            m_count -= 8;
        }
    }
    void Flush() {
        if (m_count) m_out->push_back(static_cast<uint8_t>(m_acc));
        m_acc = 0;
        m_count = 0;
    }

private:
    std::vector<uint8_t>* m_out;
    uint64_t m_acc = 0;
    unsigned m_count = 0;
};

unsigned LengthCode(unsigned length);  // 0 .. 28 for lengths 3 .. 258 (symbol 257 + it)
unsigned DistCode(unsigned distance);  // 0 .. 29 for distances 1 .. 32768

// Huffman code lengths for counts (0 for unused symbols), none above limit.
void CodeLengths(const uint32_t* counts, unsigned n, unsigned limit, uint8_t* lengths);

// One dynamic block of tokens (and its end code).
void WriteBlock(const std::vector<Token>& tokens, bool final, Bits* w);

// A whole zlib stream: header, tokens in blocks of at most blockTokens, the
// Adler-32 of data.
std::vector<uint8_t> WriteZlib(const std::vector<Token>& tokens, const uint8_t* data, size_t size,
                               size_t blockTokens = size_t{1} << 15);

}  // namespace deflate_blocks
