/* SPDX-License-Identifier: MIT */
// The row encoder's kernels. packRow runs the fastest one the CPU has; the
// tests run each of them, and every one gives the same bytes.
//
// The plain kernel compares pixels a word at a time as it goes. A wide
// kernel first marks, for the whole row, where each pixel equals the next
// one (one bit a pixel, 32 or 16 pixels to a compare), then finds every run's
// length and every literal's end from those marks with bit scans.
#pragma once

#include <stdint.h>

enum PackKernel : uint8_t {
    PACK_PLAIN = 0, // any CPU
    PACK_SSE2,      // the marks 16 pixels at a time
    PACK_AVX2,      // the marks 32 pixels at a time
};

// Words of marks a row of up to 65535 pixels needs, with the word after the
// last that the scans read.
#define PACK_MARK_WORDS (65536 / 64 + 2)

// The fastest kernel the CPU runs.
PackKernel bestPackKernel();

// True when the CPU (and the build) can run the kernel.
bool packKernelRuns(PackKernel kernel);

// packRow with the given kernel, which must be one that runs.
int32_t packRowWith(PackKernel kernel, uint32_t width, const uint8_t* pixels, uint8_t* packed,
                    uint32_t packedSize, uint16_t* outLength);

// The wide kernels' marks (pack_marks.cpp), each built for its instruction
// set: bit i of marks (word i / 64, bit i % 64) is set when
// i + 1 < n and pixels[i] == pixels[i + 1]. The words that cover the row and
// the one after them are written; only pixels[0, n) are read.
void equalNeighbourMarksSse2(const uint8_t* pixels, uint32_t n, uint64_t* marks);
void equalNeighbourMarksAvx2(const uint8_t* pixels, uint32_t n, uint64_t* marks);
