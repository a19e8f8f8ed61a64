// CPU features, detected once per process (a function-local static).
//
// VEXLOR_CPU=plain in the environment turns every optional feature off, so
// that the plain twin of each fast path runs instead (the tests run the
// decoder both ways). Any other value, or none, keeps what the CPU has.
#include <cstdlib>
#include <cstring>

#include "png/png_internal.h"

PngCpuFeatures PngCpuDetected() {
    PngCpuFeatures f{};
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.pclmul = __builtin_cpu_supports("pclmul");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.sse2 = __builtin_cpu_supports("sse2");
#endif
    return f;
}

bool PngCpuPlainRequested() {
    const char* value = std::getenv("VEXLOR_CPU");
    return value != nullptr && std::strcmp(value, "plain") == 0;
}

const PngCpuFeatures& PngCpu() {
    static const PngCpuFeatures features = PngCpuPlainRequested() ? PngCpuFeatures{} : PngCpuDetected();
    return features;
}
