// SPDX-License-Identifier: MIT
#include "thumbnail_scale.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Source columns a wide step takes.
constexpr uint32_t WIDE_STEP = 64;

#if defined(__x86_64__)
#define WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Adds the colours of the width indices of line to the channels' column sums
// (channel c's from columns + c * stride; stride at least width rounded up
// to WIDE_STEP). A step looks up 64 indices at once in each channel's 256
// levels, held in four registers: the low 128 and the high 128 looked up
// apart and chosen between by the index's top bit. The columns past width
// take level 0's sums, never read; the line is not read past width.
WIDE_TARGET void addRowWide(const uint8_t* line, uint32_t width, const uint8_t channels[3][256],
                            uint16_t* columns, size_t stride) {
    __m512i table[3][4];
    for (int c = 0; c < 3; ++c) {
        for (int q = 0; q < 4; ++q) {
            table[c][q] = _mm512_loadu_si512(channels[c] + 64 * q);
        }
    }
    // The 16-bit levels of the first and the second 32 columns of a step:
    // byte i moved to byte 2i (from 32 + i), the odd bytes zero.
    alignas(64) uint8_t spread[2][64];
    for (int i = 0; i < 64; ++i) {
        spread[0][i] = static_cast<uint8_t>(i / 2);
        spread[1][i] = static_cast<uint8_t>(32 + i / 2);
    }
    const __m512i spreadFirst = _mm512_load_si512(spread[0]);
    const __m512i spreadSecond = _mm512_load_si512(spread[1]);
    constexpr __mmask64 EVEN_BYTES = 0x5555555555555555;
    for (uint32_t x = 0; x < width; x += WIDE_STEP) {
        const uint32_t left = width - x;
        const __mmask64 inLine = left >= WIDE_STEP ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
        const __m512i index = _mm512_maskz_loadu_epi8(inLine, line + x);
        const __mmask64 high = _mm512_movepi8_mask(index);
        for (int c = 0; c < 3; ++c) {
            const __m512i low128 = _mm512_permutex2var_epi8(table[c][0], index, table[c][1]);
            const __m512i high128 = _mm512_permutex2var_epi8(table[c][2], index, table[c][3]);
            const __m512i level = _mm512_mask_blend_epi8(high, low128, high128);
            uint16_t* sum = columns + c * stride + x;
            const __m512i first = _mm512_maskz_permutexvar_epi8(EVEN_BYTES, spreadFirst, level);
            const __m512i second = _mm512_maskz_permutexvar_epi8(EVEN_BYTES, spreadSecond, level);
            _mm512_storeu_si512(sum, _mm512_add_epi16(_mm512_loadu_si512(sum), first));
            _mm512_storeu_si512(sum + 32, _mm512_add_epi16(_mm512_loadu_si512(sum + 32), second));
        }
    }
}
#endif

} // namespace

bool scaleKernelRuns(ScaleKernel kernel) {
    switch (kernel) {
    case SCALE_PLAIN:
        return true;
#if defined(__x86_64__)
    case SCALE_WIDE:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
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
    for (int c = 0; c < 3; ++c) {
        uint16_t* column = columns_.data() + c * columnStride_;
        for (uint32_t o = 0; o < outWidth_; ++o) {
            uint64_t sum = 0;
            for (uint32_t x = spanStart_[o]; x < spanStart_[o + 1]; ++x) {
                sum += column[x];
            }
            sums_[size_t{o} * 3 + c] += sum;
        }
        std::fill_n(column, columnStride_, uint16_t{0});
    }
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
            out[o * 3 + channel] = static_cast<uint8_t>(count == 0 ? 0 : (sum + count / 2) / count);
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
