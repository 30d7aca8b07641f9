// SPDX-License-Identifier: MIT
#include "thumbnail_scale.h"

#include "format/cpu_features.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Source columns a wide step takes.
constexpr uint32_t WIDE_STEP = 64;

#if defined(__x86_64__)
#define WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// GCC 12 takes the unused lanes its intrinsics leave undefined for
// uninitialised reads (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A channel's 256 levels in four registers.
struct WideLevels {
    __m512i quarter[4];
};

WIDE_TARGET inline WideLevels wideLevels(const uint8_t levels[256]) {
    WideLevels wide;
    for (int q = 0; q < 4; ++q) {
        wide.quarter[q] = _mm512_loadu_si512(levels + 64 * q);
    }
    return wide;
}

// Adds the levels of 64 indices (high: their top bits) to 64 column sums: the
// low 128 levels and the high 128 looked up apart and chosen between by the
// top bit, then each level widened to 16 bits (byte i moved to byte 2i of
// the first 32 columns' sums, byte 32 + i to byte 2i of the second's).
WIDE_TARGET inline void addLevels(const WideLevels& levels, __m512i index, __mmask64 high,
                                  __m512i spreadFirst, __m512i spreadSecond, uint16_t* sum) {
    constexpr __mmask64 EVEN_BYTES = 0x5555555555555555;
    const __m512i low128 = _mm512_permutex2var_epi8(levels.quarter[0], index, levels.quarter[1]);
    const __m512i high128 = _mm512_permutex2var_epi8(levels.quarter[2], index, levels.quarter[3]);
    const __m512i level = _mm512_mask_blend_epi8(high, low128, high128);
    const __m512i first = _mm512_maskz_permutexvar_epi8(EVEN_BYTES, spreadFirst, level);
    const __m512i second = _mm512_maskz_permutexvar_epi8(EVEN_BYTES, spreadSecond, level);
    _mm512_storeu_si512(sum, _mm512_add_epi16(_mm512_loadu_si512(sum), first));
    _mm512_storeu_si512(sum + 32, _mm512_add_epi16(_mm512_loadu_si512(sum + 32), second));
}

// Adds the colours of the width indices of line to the channels' column sums
// (channel c's from columns + c * stride; stride at least width rounded up
// to WIDE_STEP), 64 columns a step. The columns past width take level 0's
// sums, never read; the line is not read past width.
WIDE_TARGET void addRowWide(const uint8_t* line, uint32_t width, const uint8_t channels[3][256],
                            uint16_t* columns, size_t stride) {
    const WideLevels red = wideLevels(channels[0]);
    const WideLevels green = wideLevels(channels[1]);
    const WideLevels blue = wideLevels(channels[2]);
    alignas(64) uint8_t spread[2][64];
    for (int i = 0; i < 64; ++i) {
        spread[0][i] = static_cast<uint8_t>(i / 2);
        spread[1][i] = static_cast<uint8_t>(32 + i / 2);
    }
    const __m512i spreadFirst = _mm512_load_si512(spread[0]);
    const __m512i spreadSecond = _mm512_load_si512(spread[1]);
    for (uint32_t x = 0; x < width; x += WIDE_STEP) {
        const uint32_t left = width - x;
        const __mmask64 inLine = left >= WIDE_STEP ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        const __m512i index = _mm512_maskz_loadu_epi8(inLine, line + x);
        const __mmask64 high = _mm512_movepi8_mask(index);
        addLevels(red, index, high, spreadFirst, spreadSecond, columns + x);
        addLevels(green, index, high, spreadFirst, spreadSecond, columns + stride + x);
        addLevels(blue, index, high, spreadFirst, spreadSecond, columns + 2 * stride + x);
    }
}

// Running sums of a channel's column sums: prefix[x] the sum of the first x
// columns (at most 65535 of at most 0xFFFF, within 32 bits), for x up to
// stride (a multiple of WIDE_STEP; the sums past the image's width are
// never read). Leaves the column sums zero.
WIDE_TARGET void runningSums(uint16_t* column, size_t stride, uint32_t* prefix) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i carry = zero;
    const __m512i lastLane = _mm512_set1_epi32(15);
    prefix[0] = 0;
    for (size_t x = 0; x < stride; x += 16) {
        __m512i sum =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(column + x), _mm256_setzero_si256());
        // Each lane plus the lanes before it: shifted up by 1, 2, 4 and 8.
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 15));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 14));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 12));
        sum = _mm512_add_epi32(sum, _mm512_alignr_epi32(sum, zero, 8));
        _mm512_storeu_si512(prefix + x + 1, _mm512_add_epi32(sum, carry));
        // The step's total into every lane of the carry: one add on the
        // path from step to step.
        carry = _mm512_add_epi32(carry, _mm512_permutexvar_epi32(lastLane, sum));
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The mean of count levels whose sum is sum, rounded; 0 for none. In 32 bits
// where it fits, the common case, a faster divide.
uint8_t roundedMean(uint64_t sum, uint64_t count) {
    if (count == 0) {
        return 0;
    }
    const uint64_t rounded = sum + count / 2;
    const uint64_t mean = rounded <= UINT32_MAX
                              ? static_cast<uint32_t>(rounded) / static_cast<uint32_t>(count)
                              : rounded / count;
    return static_cast<uint8_t>(mean);
}

} // namespace

bool scaleKernelRuns(ScaleKernel kernel) {
    switch (kernel) {
    case SCALE_PLAIN:
        return true;
#if defined(__x86_64__)
    case SCALE_WIDE:
        return cpuRunsAvx512Vbmi();
#endif
    default:
        return false;
    }
}

ScaleKernel bestScaleKernel() {
    return scaleKernelRuns(SCALE_WIDE) ? SCALE_WIDE : SCALE_PLAIN;
}

ThumbnailScaler::ThumbnailScaler(uint32_t width, uint32_t height, uint32_t outWidth,
                                 uint32_t outHeight, ScaleKernel kernel)
    : width_(width), height_(height), outWidth_(outWidth), outHeight_(outHeight),
      kernel_(scaleKernelRuns(kernel) ? kernel : SCALE_PLAIN) {}

void ThumbnailScaler::begin(const PaletteEntry palette[256]) {
    // Output column o takes the source columns x with x * outWidth / width
    // == o.
    spanStart_.resize(size_t{outWidth_} + 1);
    for (uint32_t o = 0; o <= outWidth_; ++o) {
        spanStart_[o] =
            static_cast<uint32_t>((static_cast<uint64_t>(o) * width_ + outWidth_ - 1) / outWidth_);
    }
    sums_.assign(size_t{outWidth_} * 3, 0);
    pixels.assign(size_t{outWidth_} * outHeight_ * 3, 0);
    if (kernel_ == SCALE_WIDE) {
        for (int i = 0; i < 256; ++i) {
            channels_[0][i] = palette[i].red;
            channels_[1][i] = palette[i].green;
            channels_[2][i] = palette[i].blue;
        }
        columnStride_ = (size_t{width_} + WIDE_STEP - 1) / WIDE_STEP * WIDE_STEP;
        columns_.assign(columnStride_ * 3, 0);
        prefix_.assign(columnStride_ + 1, 0);
    } else {
        for (int i = 0; i < 256; ++i) {
            packed_[i] = palette[i].red | uint64_t{palette[i].green} << FIELD_BITS |
                         uint64_t{palette[i].blue} << (2 * FIELD_BITS);
        }
        held_.assign(outWidth_, 0);
        heldCount_.assign(outWidth_, 0);
    }
}

void ThumbnailScaler::row(const uint8_t* line) {
    if (row_ == height_) {
        return; // a row past the image's: nowhere in the output
    }
    const uint32_t outRow =
        static_cast<uint32_t>(static_cast<uint64_t>(row_) * outHeight_ / height_);
    if (outRow != outRow_) {
        flush();
        outRow_ = outRow;
    }
#if defined(__x86_64__)
    if (kernel_ == SCALE_WIDE) {
        if (heldRows_ == ROWS_IN_COLUMN) {
            spillColumns();
        }
        addRowWide(line, width_, channels_, columns_.data(), columnStride_);
        ++heldRows_;
    } else
#endif
    {
        rowPlain(line);
    }
    ++rowsInOutRow_;
    ++row_;
}

void ThumbnailScaler::rowPlain(const uint8_t* line) {
    // The sum of the colours of count pixels (at most SPAN_IN_REGISTER), in
    // four independent sums so that the adds do not wait on each other.
    const auto spanFields = [this](const uint8_t* run, uint32_t count) {
        uint64_t a = 0, b = 0, c = 0, d = 0;
        uint32_t x = 0;
        for (; x + 4 <= count; x += 4) {
            a += packed_[run[x]];
            b += packed_[run[x + 1]];
            c += packed_[run[x + 2]];
            d += packed_[run[x + 3]];
        }
        for (; x < count; ++x) {
            a += packed_[run[x]];
        }
        return a + b + c + d;
    };
    for (uint32_t o = 0; o < outWidth_; ++o) {
        const uint32_t start = spanStart_[o];
        const uint32_t span = spanStart_[o + 1] - start;
        if (heldCount_[o] + span > SPAN_IN_REGISTER) {
            spill(o);
        }
        if (span > SPAN_IN_REGISTER) {
            for (uint32_t x = 0; x < span; x += SPAN_IN_REGISTER) {
                held_[o] = spanFields(line + start + x, std::min(span - x, SPAN_IN_REGISTER));
                heldCount_[o] = 1; // any nonzero count: spilled below
                spill(o);
            }
        } else {
            held_[o] += spanFields(line + start, span);
            heldCount_[o] += span;
        }
    }
}

// Adds column o's held fields to its channel sums.
void ThumbnailScaler::spill(uint32_t o) {
    const uint64_t fields = held_[o];
    uint64_t* sum = &sums_[size_t{o} * 3];
    sum[0] += fields & FIELD_MASK;
    sum[1] += (fields >> FIELD_BITS) & FIELD_MASK;
    sum[2] += fields >> (2 * FIELD_BITS);
    held_[o] = 0;
    heldCount_[o] = 0;
}

// Adds each output column's span of the column sums to its channel sums.
void ThumbnailScaler::spillColumns() {
#if defined(__x86_64__)
    for (int c = 0; c < 3; ++c) {
        runningSums(columns_.data() + c * columnStride_, columnStride_, prefix_.data());
        for (uint32_t o = 0; o < outWidth_; ++o) {
            sums_[size_t{o} * 3 + c] += prefix_[spanStart_[o + 1]] - prefix_[spanStart_[o]];
        }
    }
#endif
    heldRows_ = 0;
}

void ThumbnailScaler::flush() {
    if (kernel_ == SCALE_WIDE) {
        spillColumns();
    } else {
        for (uint32_t o = 0; o < outWidth_; ++o) {
            spill(o);
        }
    }
    uint8_t* out = &pixels[size_t{outRow_} * outWidth_ * 3];
    for (uint32_t o = 0; o < outWidth_; ++o) {
        const uint64_t count = uint64_t{spanStart_[o + 1] - spanStart_[o]} * rowsInOutRow_;
        for (int channel = 0; channel < 3; ++channel) {
            uint64_t& sum = sums_[size_t{o} * 3 + channel];
            out[o * 3 + channel] = roundedMean(sum, count);
            sum = 0;
        }
    }
    rowsInOutRow_ = 0;
}

void ThumbnailScaler::finish() {
    if (!pixels.empty()) {
        flush();
    }
}
