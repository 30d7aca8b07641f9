/* SPDX-License-Identifier: MIT */
// Whether this processor, with the system's support for its registers, runs
// the instructions of the wide row kernels.
//
// Where the C library says (glibc's loader reads the features before any
// code runs), it is asked: the compiler's own test (__builtin_cpu_supports)
// links a constructor into every library that uses it, which asks the
// processor itself at load, and in a virtual machine each of its questions
// traps to the hypervisor.
#pragma once

// (glibc's header spells its results _Bool, which clang does not take in
// C++: clang builds, the fuzzers', use the compiler's test.)
#if (defined(__x86_64__) || defined(__i386__)) && __has_include(<sys/platform/x86.h>) &&       \
    !defined(__clang__)
#include <sys/platform/x86.h>

// A look-up in the loader's table, with no guard of its own to initialise
// (which would tie the library to the C++ runtime).
inline bool cpuRunsSse2() {
    return CPU_FEATURE_ACTIVE(SSE2);
}

inline bool cpuRunsAvx2() {
    return CPU_FEATURE_ACTIVE(AVX2);
}

// AVX-512 with its byte and word instructions and the byte permutes (VBMI).
inline bool cpuRunsAvx512Vbmi() {
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
           CPU_FEATURE_ACTIVE(AVX512_VBMI);
}
#elif defined(__x86_64__) || defined(__i386__)
inline bool cpuRunsSse2() {
    return __builtin_cpu_supports("sse2");
}

inline bool cpuRunsAvx2() {
    return __builtin_cpu_supports("avx2");
}

inline bool cpuRunsAvx512Vbmi() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
}
#endif
