// SPDX-License-Identifier: MIT
// The wide row kernels run exactly where the processor and the system can run
// them: the C library's answer, which the codec asks, is the compiler's own.
#include "format/cpu_features.h"
#include "format/pack_kernels.h"
#include "format/unpack_kernels.h"

#include <gtest/gtest.h>

namespace {

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuFeatures, TheWideKernelsRunWhereTheProcessorHasTheirInstructions) {
    __builtin_cpu_init();
    const bool sse2 = __builtin_cpu_supports("sse2");
    const bool avx2 = __builtin_cpu_supports("avx2");
    EXPECT_EQ(unpackKernelRuns(UNPACK_SSE2), sse2);
    EXPECT_EQ(unpackKernelRuns(UNPACK_AVX2), avx2);
    EXPECT_EQ(packKernelRuns(PACK_SSE2), sse2);
    EXPECT_EQ(packKernelRuns(PACK_AVX2), avx2);
    EXPECT_EQ(bestUnpackKernel(), avx2 ? UNPACK_AVX2 : sse2 ? UNPACK_SSE2 : UNPACK_PLAIN);
    // The thumbnail's wide scaling.
    EXPECT_EQ(cpuRunsAvx512Vbmi(), __builtin_cpu_supports("avx512f") &&
                                       __builtin_cpu_supports("avx512bw") &&
                                       __builtin_cpu_supports("avx512vbmi"));
}
#endif

} // namespace
