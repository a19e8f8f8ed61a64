// The streaming inflater against the whole-buffer one, its plain twin: on
// every stream both give the same result, the same count of bytes, and the
// pieces the sink receives are the whole-buffer output in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "png/png_internal.h"
#include "tests/png/inflate_support.h"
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
    WholeRun whole;
    StreamRun stream;
    Bytes block;  // the whole-buffer output
    Collected sent;
};

Both RunBoth(const Bytes& z, size_t outSize, size_t workSize, size_t refuseAt = ~size_t{0}) {
    Both b{};
    b.block.assign(outSize, 0);
    b.whole = InflateWhole(z, b.block.data(), outSize);
    b.sent.refuseAt = refuseAt;
    b.stream = InflateStreamed(z, outSize, workSize, Collect, &b.sent);
    return b;
}

// Same results; what the sink got is what the whole buffer holds up to there.
void ExpectAgree(const Both& b, const std::string& what) {
    EXPECT_EQ(b.stream.ok, b.whole.ok) << what;
    EXPECT_EQ(b.stream.result, b.whole.result) << what;
    EXPECT_EQ(b.stream.produced, b.whole.produced) << what;
    ASSERT_LE(b.sent.data.size(), b.block.size()) << what;
    if (b.whole.ok) {
        EXPECT_EQ(b.sent.data.size(), b.whole.produced) << what;
    }
    EXPECT_TRUE(std::equal(b.sent.data.begin(), b.sent.data.end(), b.block.begin())) << what;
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
                    EXPECT_TRUE(b.stream.ok) << what;
                    EXPECT_EQ(b.sent.data, data) << what;
                    // Pieces of at most the work buffer less its history.
                    EXPECT_GE(b.sent.pieces, data.size() / work) << what;
                } else {
                    EXPECT_FALSE(b.stream.ok) << what;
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
    int damageFound = 0;  // failures for a reason other than the output's size
    for (int iter = 0; iter < 800; ++iter) {
        const Bytes z = Damage(seeds[static_cast<size_t>(iter) % seeds.size()], rng, 3);
        const size_t outSize = OutputSizeNear(data.size(), rng);
        const Both b = RunBoth(z, outSize, kWorkSizes[static_cast<size_t>(iter) % 3]);
        ExpectAgree(b, "iteration " + std::to_string(iter));
        successes += b.stream.ok;
        damageFound += !b.stream.ok && !IsRoomResult(b.stream.result);
        if (HasFailure()) break;
    }
    EXPECT_LT(successes, 800);
    EXPECT_GT(damageFound, 800 / 2);
}

// A sink that refuses a piece stops the inflate there, with its own result.
TEST(PngInflateStream, ASinkThatRefusesStopsIt) {
    const Bytes data = Mixed(200000, 5);
    for (Deflate mode : {Deflate::Stored, Deflate::Dynamic}) {
        for (size_t refuse : {size_t{0}, size_t{2}}) {
            const Both b = RunBoth(Zlib(data, mode), data.size(), kPngInflateStreamMin, refuse);
            EXPECT_FALSE(b.stream.ok);
            EXPECT_EQ(b.stream.result, PNG_INFLATE_SINK);
            EXPECT_EQ(b.stream.produced, 0u);
            EXPECT_EQ(b.sent.pieces, refuse + 1) << "no piece after the refused one";
            EXPECT_TRUE(std::equal(b.sent.data.begin(), b.sent.data.end(), data.begin()));
        }
    }
}
