// The streaming inflater against the whole-buffer one, its plain twin: on
// every stream both give the same result, the same count of bytes, and the
// pieces the sink receives are the whole-buffer output in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "png/png_internal.h"
#include "tests/png/oracle_inflate.h"
#include "tests/png/png_builder.h"

using namespace pngtest;

namespace {

struct Collected {
    Bytes data;
    size_t pieces = 0;
    size_t refuseAt = ~size_t{0};  // the piece the sink refuses
};

int Collect(void* context, const uint8_t* data, size_t count) {
    Collected& c = *static_cast<Collected*>(context);
    EXPECT_GT(count, 0u);
    if (c.pieces++ == c.refuseAt) return 0;
    c.data.insert(c.data.end(), data, data + count);
    return 1;
}

struct Both {
    int wholeOk, streamOk;
    PngInflateResult wholeResult, streamResult;
    size_t wholeProduced;
    uint64_t streamProduced;
    Bytes whole;  // the whole-buffer block
    Collected sent;
};

Both RunBoth(const Bytes& z, size_t outSize, size_t workSize, size_t refuseAt = ~size_t{0}) {
    Both b{};
    std::vector<uint8_t> file = WrapAsIdat(z.data(), z.size());
    const PngImage image = RecordOver(file);
    b.whole.assign(outSize, 0);
    PngIdatReader reader;
    PngIdatStart(&reader, &image);
    b.wholeOk = PngInflateInto(&reader, b.whole.data(), outSize, &b.wholeProduced, &b.wholeResult);
    std::vector<uint8_t> work(workSize);
    b.sent.refuseAt = refuseAt;
    PngIdatStart(&reader, &image);
    b.streamOk = PngInflateStream(&reader, work.data(), work.size(), outSize, Collect, &b.sent, &b.streamProduced,
                                  &b.streamResult);
    return b;
}

// Same results; what the sink got is what the whole buffer holds up to there.
void ExpectAgree(const Both& b, const std::string& what) {
    EXPECT_EQ(b.streamOk, b.wholeOk) << what;
    EXPECT_EQ(b.streamResult, b.wholeResult) << what;
    EXPECT_EQ(b.streamProduced, b.wholeProduced) << what;
    ASSERT_LE(b.sent.data.size(), b.whole.size()) << what;
    if (b.wholeOk) {
        EXPECT_EQ(b.sent.data.size(), b.wholeProduced) << what;
    }
    EXPECT_TRUE(std::equal(b.sent.data.begin(), b.sent.data.end(), b.whole.begin())) << what;
}

// Data with long matches, short ones and noise, so that matches cross every
// boundary of the work buffer.
Bytes Mixed(size_t n, unsigned seed) {
    Bytes data(n);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i)
        data[i] = (i % 1777 < 200) ? static_cast<uint8_t>(rng())
                                   : static_cast<uint8_t>(data[i >= 32768 ? i - 32768 + (i % 3) : i / 2] ^ (i % 7 == 0));
    return data;
}

// A zlib stream whose matches reach back into earlier blocks, up to the full
// 32 KB: the tokens of all data, split into blocks of alternating codes.
Bytes CrossBlockZlib(const Bytes& data) {
    const std::vector<Token> tokens = Tokenize(data);
    BitWriter w;
    ZlibHeader(w);
    const size_t per = 2500;
    for (size_t i = 0, k = 0; i < tokens.size(); i += per, ++k) {
        const std::vector<Token> part(tokens.begin() + static_cast<long>(i),
                                      tokens.begin() + static_cast<long>(std::min(tokens.size(), i + per)));
        const bool final = i + per >= tokens.size();
        if (k % 2 == 0)
            WriteFixedBlock(w, part, final);
        else
            WriteDynamicBlock(w, part, final);
    }
    ZlibTrailer(w, data);
    return w.Finish();
}

const size_t kWorkSizes[] = {kPngInflateStreamMin, kPngInflateStreamMin + 1000, 3 * kPngInflateHistory};

}  // namespace

TEST(PngInflateStream, EveryEncodingAgreesAtEveryOutputSize) {
    const Bytes data = Mixed(150000, 3);
    std::vector<std::pair<std::string, Bytes>> streams;
    for (Deflate mode : {Deflate::Stored, Deflate::Fixed, Deflate::Dynamic, Deflate::Mixed})
        streams.emplace_back("mode " + std::to_string(static_cast<int>(mode)), Zlib(data, mode));
    streams.emplace_back("matches across blocks", CrossBlockZlib(data));
    for (const auto& s : streams)
        for (size_t work : kWorkSizes) {
            // The exact size, one byte short, and room to spare.
            for (size_t outSize : {data.size(), data.size() - 1, data.size() - 258, data.size() + 5000}) {
                const std::string what = s.first + ", work " + std::to_string(work) + ", out " + std::to_string(outSize);
                const Both b = RunBoth(s.second, outSize, work);
                ExpectAgree(b, what);
                if (outSize >= data.size()) {
                    EXPECT_TRUE(b.streamOk) << what;
                    EXPECT_EQ(b.sent.data, data) << what;
                    // Pieces of at most the work buffer less its history.
                    EXPECT_GE(b.sent.pieces, data.size() / work) << what;
                } else {
                    EXPECT_FALSE(b.streamOk) << what;
                }
            }
        }
}

TEST(PngInflateStream, MutatedStreamsAgree) {
    std::mt19937 rng(777);
    const Bytes data = Mixed(50000, 9);
    const std::vector<Bytes> seeds = {Zlib(data, Deflate::Stored), Zlib(data, Deflate::Dynamic),
                                      Zlib(data, Deflate::Mixed), CrossBlockZlib(data)};
    int successes = 0;
    for (int iter = 0; iter < 800; ++iter) {
        Bytes z = seeds[static_cast<size_t>(iter) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % z.size();
            switch (rng() % 4) {
                case 0: z[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: z[at] = static_cast<uint8_t>(rng()); break;
                case 2: z.resize(at + 1); break;
                default: z.insert(z.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
            }
        }
        const size_t outSize = data.size() + (rng() % 3 == 0 ? 0 : rng() % 64) - (rng() % 5 == 0 ? 16 : 0);
        const Both b = RunBoth(z, outSize, kWorkSizes[static_cast<size_t>(iter) % 3]);
        ExpectAgree(b, "iteration " + std::to_string(iter));
        successes += b.streamOk;
        if (HasFailure()) break;
    }
    EXPECT_LT(successes, 800);
}

// A sink that refuses a piece stops the inflate there, with its own result.
TEST(PngInflateStream, ASinkThatRefusesStopsIt) {
    const Bytes data = Mixed(200000, 5);
    for (Deflate mode : {Deflate::Stored, Deflate::Dynamic}) {
        for (size_t refuse : {size_t{0}, size_t{2}}) {
            const Both b = RunBoth(Zlib(data, mode), data.size(), kPngInflateStreamMin, refuse);
            EXPECT_FALSE(b.streamOk);
            EXPECT_EQ(b.streamResult, PNG_INFLATE_SINK);
            EXPECT_EQ(b.streamProduced, 0u);
            EXPECT_EQ(b.sent.pieces, refuse + 1) << "no piece after the refused one";
            EXPECT_TRUE(std::equal(b.sent.data.begin(), b.sent.data.end(), data.begin()));
        }
    }
}
