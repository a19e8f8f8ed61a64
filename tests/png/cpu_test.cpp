// The switch to the plain paths. CTest runs this program twice, once as it
// is and once with VEXLOR_CPU=plain (the "plain/" tests): in the second run
// every optional CPU feature must read as absent, so that every fast path's
// plain twin meets the same inputs and references as the fast one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "png/png_internal.h"

namespace {

bool EnvironmentSaysPlain() {
    const char* value = std::getenv("VEXLOR_CPU");
    return value != nullptr && std::strcmp(value, "plain") == 0;
}

}  // namespace

TEST(PngCpu, FeaturesFollowTheSwitch) {
    const PngCpuFeatures& used = PngCpu();
    const PngCpuFeatures cpu = PngCpuDetected();
    EXPECT_EQ(PngCpuPlainRequested(), EnvironmentSaysPlain());
    if (EnvironmentSaysPlain()) {
        EXPECT_FALSE(used.avx2);
        EXPECT_FALSE(used.ssse3);
        EXPECT_FALSE(used.pclmul);
        EXPECT_FALSE(used.bmi2);
        EXPECT_FALSE(used.sse41);
        EXPECT_FALSE(used.sse2);
    } else {
        EXPECT_EQ(used.avx2, cpu.avx2);
        EXPECT_EQ(used.ssse3, cpu.ssse3);
        EXPECT_EQ(used.pclmul, cpu.pclmul);
        EXPECT_EQ(used.bmi2, cpu.bmi2);
        EXPECT_EQ(used.sse41, cpu.sse41);
        EXPECT_EQ(used.sse2, cpu.sse2);
    }
    // Read once: the answer does not change with the environment later.
    const PngCpuFeatures before = PngCpu();
    const char* saved = std::getenv("VEXLOR_CPU");
    const std::string restore = saved ? saved : "";
#ifdef _WIN32
    _putenv_s("VEXLOR_CPU", EnvironmentSaysPlain() ? "" : "plain");
#else
    setenv("VEXLOR_CPU", EnvironmentSaysPlain() ? "fast" : "plain", 1);
#endif
    EXPECT_EQ(std::memcmp(&before, &PngCpu(), sizeof before), 0);
#ifdef _WIN32
    _putenv_s("VEXLOR_CPU", restore.c_str());
#else
    if (saved != nullptr) {
        setenv("VEXLOR_CPU", restore.c_str(), 1);
    } else {
        unsetenv("VEXLOR_CPU");
    }
#endif
}
