// Every file in tests/png/regressions/ through the fuzz target's judge
// (tests/fuzz/png_differential.h): each is named
// <outcome>--<what it found>.png, and must give that outcome again, never a
// fault. A crasher of the fuzzer is kept here once the fault is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/png_differential.h"

namespace fs = std::filesystem;

TEST(PngRegressions, EveryKeptFileGivesItsOutcome) {
    const fs::path dir = fs::u8path(VEXLOR_SOURCE_DIR) / "tests" / "png" / "regressions";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) GTEST_SKIP() << "no regression files in " << dir.u8string();
    const std::string outcomes[] = {"same", "both-reject", "ours-only", "not-compared"};
    for (const fs::path& path : files) {
        const std::string name = path.filename().u8string();
        const size_t cut = name.find("--");
        ASSERT_NE(cut, std::string::npos) << name << ": not named <outcome>--<what it found>.png";
        const std::string expected = name.substr(0, cut);
        ASSERT_NE(std::find(std::begin(outcomes), std::end(outcomes), expected), std::end(outcomes))
            << name << ": unknown outcome " << expected;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(file.empty()) << name;
        const pngtest::DiffResult r = pngtest::CompareWithLibpng(file.data(), file.size());
        EXPECT_EQ(pngtest::DiffOutcomeName(r.outcome), expected)
            << name << ": " << r.detail << (r.libpngReason.empty() ? "" : " (libpng: " + r.libpngReason + ")");
    }
}
