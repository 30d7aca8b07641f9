// SPDX-License-Identifier: MIT
// The wide row encoders' marks. Each function is built for its own
// instruction set (a target attribute, so that the file builds with the
// others' flags) and runs only where the CPU has it.
#include "format/pack_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

// The marks of the 64 pixels from p: bit j set when p[j] == p[j + 1]. Reads
// p[0, 65).
__attribute__((target("sse2"))) inline uint64_t marksOf64Sse2(const uint8_t* p) {
    uint64_t bits = 0;
    for (uint32_t part = 0; part < 64; part += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + part));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + part + 1));
        bits |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))} << part;
    }
    return bits;
}

__attribute__((target("avx2"))) inline uint64_t marksOf64Avx2(const uint8_t* p) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
    const auto low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
    return uint64_t{low} | uint64_t{high} << 32;
}

// A row's marks 64 pixels at a time while the pixel after them is in the
// row; the last word (at most 64 pixels, from i) from the 64 pixels that end
// one before the row's end, shifted down, so that the marks past the row are
// 0; a row shorter than that a pixel at a time.
template <uint64_t (*MarksOf64)(const uint8_t*)>
inline void rowMarks(const uint8_t* pixels, uint32_t n, uint64_t* marks) {
    uint32_t i = 0;
    for (; i + 64 < n; i += 64) {
        marks[i / 64] = MarksOf64(pixels + i);
    }
    uint64_t last = 0;
    if (i + 1 >= n) {
        // No pixel after the last one: no marks.
    } else if (n >= 65) {
        const uint32_t base = n - 65;
        last = MarksOf64(pixels + base) >> (i - base);
    } else {
        for (uint32_t j = 0; j + 1 < n; ++j) {
            last |= uint64_t{pixels[j] == pixels[j + 1]} << j;
        }
    }
    marks[i / 64] = last;
    marks[i / 64 + 1] = 0;
}

} // namespace

__attribute__((target("sse2"))) void equalNeighbourMarksSse2(const uint8_t* pixels, uint32_t n,
                                                             uint64_t* marks) {
    rowMarks<marksOf64Sse2>(pixels, n, marks);
}

__attribute__((target("avx2"))) void equalNeighbourMarksAvx2(const uint8_t* pixels, uint32_t n,
                                                             uint64_t* marks) {
    rowMarks<marksOf64Avx2>(pixels, n, marks);
}

#endif
