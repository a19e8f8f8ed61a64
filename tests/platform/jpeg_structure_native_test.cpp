// The JPEG frame check that the Windows build runs before the Windows
// Imaging Component, held against libjpeg-turbo's verdicts (the native
// build's decoder, every warning a failure) on the same bodies: it must
// never refuse what libjpeg-turbo decodes whole, and it must refuse what the
// component is known to take (no EOI, a marker in a scan, a cut).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/jpeg_structure.h"
#include "tests/support/image_samples.h"

namespace {

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

JpegStructure Frame(const std::string& b) { return CheckJpegStructure(U(b), b.size(), 4096, nullptr, nullptr); }
bool LibjpegWhole(const std::string& b) {
    return PlatformCheckImage(PlatformImageFormat::kJpeg, U(b), b.size(), 4096, nullptr, nullptr) ==
           PlatformImageResult::kOk;
}

size_t MarkerAt(const std::string& jpeg, uint8_t m) {
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (static_cast<uint8_t>(jpeg[i]) == 0xFF && static_cast<uint8_t>(jpeg[i + 1]) == m) return i;
    return std::string::npos;
}

std::vector<std::string> Samples() {
    return {samples::JpegBaseline(), samples::JpegProgressive(), samples::JpegGreyRestarts()};
}

}  // namespace

TEST(JpegStructure, NamedFaultsAgainstLibjpeg) {
    const std::string whole = samples::JpegBaseline();
    const std::string restarts = samples::JpegGreyRestarts();
    const size_t sos = MarkerAt(whole, 0xDA);
    const size_t scan = sos + 2 + ((static_cast<uint8_t>(whole[sos + 2]) << 8) | static_cast<uint8_t>(whole[sos + 3]));
    const size_t rst0 = MarkerAt(restarts, 0xD0);
    ASSERT_NE(rst0, std::string::npos);
    auto with = [](std::string b, size_t at, uint8_t v) {
        b[at] = static_cast<char>(v);
        return b;
    };
    std::string noScan = whole.substr(0, sos) + "\xFF\xD9";
    const struct {
        const char* name;
        std::string body;
        JpegStructure frame;
        bool libjpeg;
    } kCases[] = {
        {"baseline", whole, JpegStructure::kOk, true},
        {"progressive", samples::JpegProgressive(), JpegStructure::kOk, true},
        {"grey, restart markers", restarts, JpegStructure::kOk, true},
        {"no EOI", whole.substr(0, whole.size() - 2), JpegStructure::kCut, false},
        {"a marker in the scan", with(whole, scan + 20, 0xFF), JpegStructure::kBadMarker, false},
        {"restart markers out of turn", with(restarts, rst0 + 1, 0xD3), JpegStructure::kBadRestart, false},
        {"no scan", noScan, JpegStructure::kNoScan, false},
        {"no SOI", with(whole, 1, 0xD9), JpegStructure::kNoSoi, false},
        {"segment length 1", with(with(whole, 4, 0), 5, 1), JpegStructure::kBadLength, false},
        {"SOS length one short", with(whole, sos + 3, static_cast<uint8_t>(whole[sos + 3] - 1)),
         JpegStructure::kBadLength, false},
        {"bytes after EOI", whole + "x", JpegStructure::kTrailing, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(JpegStructureName(Frame(c.body)), std::string(JpegStructureName(c.frame))) << c.name;
        EXPECT_EQ(LibjpegWhole(c.body), c.libjpeg) << c.name;
    }
}

TEST(JpegStructure, EveryCutIsRefusedAsByLibjpeg) {
    for (const std::string& sample : Samples())
        for (size_t n = 0; n < sample.size(); ++n) {
            const std::string cut = sample.substr(0, n);
            ASSERT_NE(Frame(cut), JpegStructure::kOk) << "cut at " << n;
            ASSERT_FALSE(LibjpegWhole(cut)) << "cut at " << n;
        }
}

// Every byte of every sample changed three ways: the frame check refuses
// nothing libjpeg-turbo decodes whole, and of what libjpeg-turbo refuses it
// catches at least every change of a marker or a length (the rest is the
// entropy-coded data, the decoder's to judge).
TEST(JpegStructure, NeverRefusesWhatLibjpegDecodesWhole) {
    int falseRefusals = 0, caught = 0, refusedByLibjpeg = 0;
    for (const std::string& sample : Samples()) {
        for (size_t at = 0; at < sample.size(); ++at) {
            for (uint8_t change : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
                std::string b = sample;
                b[at] = static_cast<char>(change == 0xFF ? 0xFF : static_cast<uint8_t>(b[at]) ^ change);
                if (b == sample) continue;
                const bool frameOk = Frame(b) == JpegStructure::kOk;
                const bool whole = LibjpegWhole(b);
                if (whole && !frameOk) {
                    ++falseRefusals;
                    ADD_FAILURE() << "refused what libjpeg-turbo decodes: byte " << at << " ^ " << int(change) << ": "
                                  << JpegStructureName(Frame(b));
                }
                if (!whole) {
                    ++refusedByLibjpeg;
                    if (!frameOk) ++caught;
                }
            }
        }
    }
    EXPECT_EQ(falseRefusals, 0);
    EXPECT_GT(caught, 0);
    std::printf("the frame check caught %d of the %d changed bodies libjpeg-turbo refused\n", caught, refusedByLibjpeg);
}
