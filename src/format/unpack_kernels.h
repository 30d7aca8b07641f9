/* SPDX-License-Identifier: MIT */
// The row decoder's kernels. unpackRow runs the fastest one the CPU has; the
// tests and the decoder fuzz target run each of them.
//
// A wide kernel decodes the bulk of a row with one 32-byte store per group of
// up to 32 pixels (the bytes past the group are rewritten by the groups that
// follow) and four for a longer one, and stops 33 bytes before the end of the
// record and 63 before the end of the line. The plain exact decoder then finishes the row and
// puts back, from the copy the wide kernel kept, the line's bytes that the
// last wide stores wrote past the end of the row.
#pragma once

#include "format/cut_image.h"

#include <stdint.h>

enum UnpackKernel : uint8_t {
    UNPACK_PLAIN = 0, // exact stores only; any CPU
    UNPACK_SSE2,      // 32-byte stores as two 16-byte halves
    UNPACK_AVX2,      // 32-byte stores
};

// Line bytes kept by a wide kernel: before each store, the 32 bytes past
// what its stores had written, at address w, are copied twice, to (w & 63)
// and 64 bytes further on; the line byte at address b is then always found
// at (b & 63) + 64. The bytes a row's end may need (at most 32, from 32
// before the end of what was written) are never overwritten there by others.
#define UNPACK_KEPT_SPAN 64
#define UNPACK_SAVED_SIZE (2 * UNPACK_KEPT_SPAN + 32)

// Where the line byte at address byte is kept. (Of internal linkage: the
// kernels' files, built for other CPUs, include this header too.)
static inline uint32_t keptByteIndex(const uint8_t* byte) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(byte) & (UNPACK_KEPT_SPAN - 1)) +
           UNPACK_KEPT_SPAN;
}

// Where a wide kernel stopped. Everything before lineAt is the row's; the
// bytes from lineAt to writtenTo may hold what the wide stores put past the
// group they were for, and saved holds those bytes as they were.
struct UnpackProgress {
    // On a cache line of its own, so that the copies cross as few as can be.
    alignas(64) uint8_t saved[UNPACK_SAVED_SIZE];
    uint32_t packedAt;  // the next group's count byte
    uint32_t lineAt;    // where the next group's pixels go
    uint32_t writtenTo; // the end of what the wide stores wrote; at most lineAt + 32
};

// The fastest kernel the CPU runs.
UnpackKernel bestUnpackKernel();

// True when the CPU (and the build) can run the kernel.
bool unpackKernelRuns(UnpackKernel kernel);

// unpackRow with the given kernel, which must be one that runs.
int unpackRowWith(UnpackKernel kernel, uint16_t length, const uint8_t* packed, uint8_t* line,
                  uint16_t lineLength);

// What a decode leaves in the line past the row.
enum UnpackPast : uint8_t {
    UNPACK_KEEP_PAST = 0, // what it held (unpackRow)
    UNPACK_ANY_PAST,      // anything: the caller fills it (the whole-image decode)
};

// unpackRowWith that also gives, for a row that unpacks, its number of
// pixels (where the line past the row starts), and leaves the line past the
// row (or past where a bad row stopped) as past says.
int unpackRowCounting(UnpackKernel kernel, uint16_t length, const uint8_t* packed, uint8_t* line,
                      uint16_t lineLength, UnpackPast past, uint32_t* pixels);

// The wide kernels, each in a file of its own built for its instruction set.
// Called for a record whose closing byte is good; they read only packed[0,
// length) and the line below lineLength, and start progress from 0.
// With UNPACK_ANY_PAST they keep nothing aside: saved is left as it was.
void unpackWideSse2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress, UnpackPast past);
void unpackWideAvx2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress, UnpackPast past);

// For a row of long runs, where the caller fills the line past the row
// (UNPACK_ANY_PAST): each run stored as 128 bytes of its value, which may
// reach past the run and the row but not past the line. They read only
// packed[0, length) and keep nothing aside.
void unpackRunsSse2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress);
void unpackRunsAvx2(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                    UnpackProgress* progress);

// decodeCutImage with the given kernel, which must be one that runs.
CutDecodeResult decodeCutImageWith(UnpackKernel kernel, const uint8_t* file, size_t size,
                                   uint8_t* pixels, size_t stride, size_t pixelsSize);
