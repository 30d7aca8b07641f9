// SPDX-License-Identifier: MIT
// The wide row decoder with AVX2: each 32-byte unit in one register. Built
// with AVX2 enabled; it runs only where the CPU and the system have it.
#include "format/unpack_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

struct Avx2 {
    using Unit = __m256i;
    static Unit load(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void store(uint8_t* p, Unit u) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), u); }
    static Unit runValue(const uint8_t* group) {
        return _mm256_set1_epi8(static_cast<char>(group[1]));
    }
    // The count byte itself: select looks only at each byte's top bit.
    static Unit runMask(const uint8_t* group) {
        return _mm256_set1_epi8(static_cast<char>(group[0]));
    }
    static Unit select(Unit literal, Unit value, Unit mask) {
        return _mm256_blendv_epi8(literal, value, mask);
    }
    static void steps16(const uint8_t* counts, uint8_t* steps) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
        const __m128i literal = _mm_add_epi8(bytes, _mm_set1_epi8(1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(steps),
                         _mm_blendv_epi8(literal, _mm_set1_epi8(2), bytes));
    }
};

#include "format/unpack_wide.h"

} // namespace

void unpackWideAvx2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress, UnpackPast past) {
    if (past == UNPACK_KEEP_PAST) {
        unpackWide<Avx2, true>(length, packed, line, lineLength, progress);
    } else {
        unpackWide<Avx2, false>(length, packed, line, lineLength, progress);
    }
}

void unpackRunsAvx2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress) {
    unpackRuns<Avx2>(length, packed, line, lineLength, progress);
}

#endif
