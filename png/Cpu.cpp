// CPU features, detected once per process (a function-local static).
#include "png/PngInternal.h"

namespace {
// Asks the processor for its optional instruction sets on the first PngCpu call and returns the
// same object by reference afterwards. Flags start false and stay so for other processors or
// compilers.
PngCpuFeatures Detect() {
    PngCpuFeatures f{};
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.pclmul = __builtin_cpu_supports("pclmul");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.sse41 = __builtin_cpu_supports("sse4.1");
#endif
    return f;
}
}  // namespace

const PngCpuFeatures& PngCpu() {
    static const PngCpuFeatures features = Detect();
    return features;
}
