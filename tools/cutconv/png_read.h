/* SPDX-License-Identifier: MIT */
// PNG read on the converter's side: any PNG read into palette indices.
#pragma once

#include "filter/platform.h"
#include "filter_host.h"
#include "memory_budget.h"

#include <array>
#include <memory>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

// Gives back the rows' memory: mapped bytes of it from the system, or else
// from malloc or calloc.
struct RowsMemory {
    size_t mapped = 0;
    void operator()(uint8_t* bytes) const;
};

struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    // The rows' share of the budget: declared before them, so that it is
    // given back only once they are freed, never while another job's rows
    // could already be made in their place.
    MemoryHold memory;
    // The rows: row y's width indices at first + y * stride, inside buffer.
    // Where the PNG's data was inflated, the rows are unfiltered in place,
    // after each row's filter byte.
    std::unique_ptr<uint8_t, RowsMemory> buffer;
    uint8_t* first = nullptr;
    size_t stride = 0;
    std::array<PaletteEntry, 256> palette{}; // entries the image does not use are black
    std::string warning;                     // what the reading noticed, or empty

    uint8_t* row(uint32_t y) { return first + size_t{y} * stride; }
    const uint8_t* row(uint32_t y) const { return first + size_t{y} * stride; }
    ImageRows rows() const { return ImageRows{first, stride, width, height}; }
    void clear() {
        buffer.reset();
        first = nullptr;
        stride = 0;
        memory.reset();
    }
};

// Reads the PNG at path: an indexed image of any bit depth as it is, greyscale
// of up to 8 bits with a grey ramp, anything else (colour, alpha, 16 bits)
// when it has at most 256 colours, each fully opaque and exact in 8 bits.
// Memory follows the rows as they are decoded, within limits: an image over
// the ceiling, or more than its file's compressed data can hold, is refused
// before any row. False with error set otherwise.
bool readPngAsIndexed(const std::string& path, const ImageLimits& limits, IndexedImage& image,
                      std::string& error);

// Where the fast reading takes its bytes: an open file (fd, of size bytes),
// read a piece at a time, or bytes in memory (bytes, size).
struct PngSource {
    int fd = -1;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

// The common PNGs (8-bit indexed or greyscale, not interlaced, without
// transparency) read without libpng, whose inflater is the slow part: the
// chunks walked and each CRC checked here, the image data inflated whole by
// libdeflate, the row filters undone here. Anything else, and anything this
// reading does not accept (a limit included), is left to libpng, which says
// what is wrong: true only when the image is read, with plteCount the PLTE's
// entries, or -1 for a greyscale image. Never takes what libpng refuses.
// How the fast reading inflates the image data: held whole for libdeflate
// when it is small beside the rows, else by zlib as it is read (see
// holdsImageDataWhole); or always as it is read, which tests compare.
enum PngInflate { PNG_INFLATE_BY_SIZE, PNG_INFLATE_STREAMED };

bool readSimplePng(const PngSource& source, const ImageLimits& limits, IndexedImage& image,
                   int& plteCount, PngInflate inflate = PNG_INFLATE_BY_SIZE);
