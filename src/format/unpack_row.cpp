// SPDX-License-Identifier: MIT
#include "format/byte_copy.h"
#include "format/cpu_features.h"
#include "format/cut_format.h"
#include "format/unpack_kernels.h"

namespace {

constexpr uint8_t RUN_FLAG = 0x80;
constexpr uint8_t COUNT_MASK = 0x7F;
#if defined(__x86_64__) || defined(__i386__)
// Pixels of line per packed byte from which a row counts as long runs: for
// the exact decoder in a load's line (64-bit x86 only), and for the fill of
// 128 bytes a run where the caller fills the line past the row (there the
// fill is as fast as the wide kernels from 8 on, and faster above).
#if defined(__x86_64__)
constexpr uint32_t LONG_RUN_ROW_RATIO = 16;
#endif
constexpr uint32_t RUN_FILL_ROW_RATIO = 8;
#endif

// Decodes the groups from packed[k] on, each checked whole before its bytes
// are stored: a group that reaches into the closing byte or past the line
// fails without a write. Leaves *at at the end of the last good group.
int unpackExact(const uint8_t* packed, uint32_t end, uint32_t k, uint8_t* line, uint32_t lineLength,
                uint32_t* at) {
    uint32_t i = *at;
    int result = 1;
    while (k < end) {
        const uint32_t c = packed[k];
        const uint32_t n = c & COUNT_MASK;
        // The next group: after the value byte of a run, after the bytes of a
        // literal. One test covers both kinds.
        uint32_t next = k + 1 + c;
        if (__builtin_expect_with_probability((c & RUN_FLAG) != 0, 0, 0.5)) {
            next = k + 2;
        }
        if (next > end || n > lineLength - i) {
            result = 0;
            break;
        }
        if (c & RUN_FLAG) {
            fillBytes(line + i, packed[k + 1], n);
        } else {
            copyBytes(line + i, packed + k + 1, n);
        }
        i += n;
        k = next;
    }
    *at = i;
    return result;
}

} // namespace

bool unpackKernelRuns(UnpackKernel kernel) {
    switch (kernel) {
    case UNPACK_PLAIN:
        return true;
#if defined(__x86_64__)
    case UNPACK_SSE2:
        return true;
#elif defined(__i386__)
    case UNPACK_SSE2:
        return cpuRunsSse2();
#endif
#if defined(__x86_64__) || defined(__i386__)
    case UNPACK_AVX2:
        return cpuRunsAvx2();
#endif
    default:
        return false;
    }
}

UnpackKernel bestUnpackKernel() {
    if (unpackKernelRuns(UNPACK_AVX2)) {
        return UNPACK_AVX2;
    }
    return unpackKernelRuns(UNPACK_SSE2) ? UNPACK_SSE2 : UNPACK_PLAIN;
}

int unpackRowWith(UnpackKernel kernel, uint16_t length, const uint8_t* packed, uint8_t* line,
                  uint16_t lineLength) {
    uint32_t pixels = 0;
    return unpackRowCounting(kernel, length, packed, line, lineLength, UNPACK_KEEP_PAST, &pixels);
}

int unpackRowCounting(UnpackKernel kernel, uint16_t length, const uint8_t* packed, uint8_t* line,
                      uint16_t lineLength, UnpackPast past, uint32_t* pixels) {
    // A record of length 0 has no closing byte; there is nothing to read.
    if (length == 0) {
        return 0;
    }
    const uint32_t end = length - 1u; // the closing byte
    if (packed[end] != 0x00 && packed[end] != RUN_FLAG) {
        return 0;
    }
    UnpackProgress progress;
    progress.packedAt = 0;
    progress.lineAt = 0;
    progress.writtenTo = 0;
#if defined(__x86_64__) || defined(__i386__)
    const bool fillRuns = static_cast<uint32_t>(lineLength) >= RUN_FILL_ROW_RATIO * length;
    if (fillRuns && past == UNPACK_ANY_PAST && kernel != UNPACK_PLAIN) {
        // Where the line past the row is the caller's, a row of long runs
        // has each run filled with no branch on its length.
        if (kernel == UNPACK_AVX2) {
            unpackRunsAvx2(length, packed, line, lineLength, &progress);
        } else {
            unpackRunsSse2(length, packed, line, lineLength, &progress);
        }
    } else {
#if defined(__x86_64__)
        // A row of long runs or of long literals (a record as long as its
        // line) has few groups, which the exact decoder does as fast where
        // its 16-byte copies are SSE2 (not on 32-bit x86).
        if (static_cast<uint32_t>(lineLength) >= LONG_RUN_ROW_RATIO * length ||
            length >= lineLength) {
            kernel = UNPACK_PLAIN;
        }
#endif
        if (kernel == UNPACK_AVX2) {
            unpackWideAvx2(length, packed, line, lineLength, &progress, past);
        } else if (kernel == UNPACK_SSE2) {
            unpackWideSse2(length, packed, line, lineLength, &progress, past);
        }
    }
#else
    (void)kernel;
#endif
    uint32_t at = progress.lineAt;
    const int result = unpackExact(packed, end, progress.packedAt, line, lineLength, &at);
    // The line past the row (or past where a bad row stopped) as it was.
    for (uint32_t j = at; past == UNPACK_KEEP_PAST && j < progress.writtenTo; ++j) {
        line[j] = progress.saved[keptByteIndex(line + j)];
    }
    *pixels = at;
    return result;
}

int unpackRow(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength) {
    return unpackRowWith(bestUnpackKernel(), length, packed, line, lineLength);
}
