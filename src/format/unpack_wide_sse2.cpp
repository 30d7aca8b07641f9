// SPDX-License-Identifier: MIT
// The wide row decoder with SSE2: each 32-byte unit as two 16-byte halves.
// Built with SSE2 enabled; on 32-bit x86 it runs only where the CPU has it.
#include "format/unpack_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

namespace {

struct Sse2 {
    struct Unit {
        __m128i low;
        __m128i high;
    };
    // Groups start at any byte of the record, so these loads are unaligned.
    static Unit load(const uint8_t* p) {
        return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))};
    }
    static void store(uint8_t* p, Unit u) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), u.low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), u.high);
    }
    static Unit runValue(const uint8_t* group) {
        const __m128i value = _mm_set1_epi8(static_cast<char>(group[1]));
        return {value, value};
    }
    // The shift leaves the top bit as 0 or 1, and negating that gives a byte of all zeros or all
    // ones: 0x85 gives 1, then 0xFF; 0x05 gives 0. The whole byte has to be set, since select
    // merges bit by bit and does not look at the top bit alone.
    static Unit runMask(const uint8_t* group) {
        const __m128i mask = _mm_set1_epi8(static_cast<char>(0 - (group[0] >> 7)));
        return {mask, mask};
    }
    static Unit select(Unit literal, Unit value, Unit mask) {
        return {_mm_or_si128(_mm_andnot_si128(mask.low, literal.low),
                             _mm_and_si128(mask.low, value.low)),
                _mm_or_si128(_mm_andnot_si128(mask.high, literal.high),
                             _mm_and_si128(mask.high, value.high))};
    }
    static void steps16(const uint8_t* counts, uint8_t* steps) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts));
        // Read as signed, a count byte of 0x80 or more is negative, so this compare marks the
        // runs: 0x85 steps 2, 0x05 steps 6. The longest literal, 0x7F, gives 128, which the walk
        // reads back as an unsigned byte. The sum that wraps to 0 for 0xFF is masked out.
        const __m128i run = _mm_cmplt_epi8(bytes, _mm_setzero_si128());
        const __m128i literal = _mm_add_epi8(bytes, _mm_set1_epi8(1));
        const __m128i step =
            _mm_or_si128(_mm_andnot_si128(run, literal), _mm_and_si128(run, _mm_set1_epi8(2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(steps), step);
    }
};

#include "format/unpack_wide.h"

} // namespace

void unpackWideSse2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress, UnpackPast past) {
    // KEEP is settled here, once per call, so the walk's loop carries no test of it.
    if (past == UNPACK_KEEP_PAST) {
        unpackWide<Sse2, true>(length, packed, line, lineLength, progress);
    } else {
        unpackWide<Sse2, false>(length, packed, line, lineLength, progress);
    }
}

void unpackRunsSse2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress) {
    unpackRuns<Sse2>(length, packed, line, lineLength, progress);
}

#endif
