// PNG on the converter's side: any PNG read into palette indices, and an
// indexed 8-bit PNG written row by row.
#pragma once

#include "filter/platform.h"
#include "memory_budget.h"

#include <array>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::vector<uint8_t>> rows;  // height rows of width indices
    std::array<PaletteEntry, 256> palette{}; // entries the image does not use are black
    std::string warning;                     // what the reading noticed, or empty
    MemoryHold memory;                       // the rows' share of the budget
};

// Reads the PNG at path: an indexed image of any bit depth as it is, greyscale
// of up to 8 bits with a grey ramp, anything else (colour, alpha, 16 bits)
// when it has at most 256 colours, each fully opaque and exact in 8 bits.
// Memory follows the rows as they are decoded, within limits: an image over
// the ceiling, or more than its file's compressed data can hold, is refused
// before any row. False with error set otherwise.
bool readPngAsIndexed(const std::string& path, const ImageLimits& limits, IndexedImage& image,
                      std::string& error);

struct PngWriterState;

// Compression levels of the PNG writer, libdeflate's scale: 0 stores the
// rows as they are, 1 is the fastest, 12 the smallest.
constexpr int PNG_LEVEL_MIN = 0;
constexpr int PNG_LEVEL_MAX = 12;
constexpr int PNG_LEVEL_DEFAULT = 6;

// Writes an indexed 8-bit PNG with a 256-entry palette to an open file, one
// row at a time. An image of up to PNG_BUFFER_BUDGET bytes is kept whole and
// compressed at the end with libdeflate, with the row filter that packs a
// sample of its rows best; a larger one streams through libpng and zlib
// (level at most 9), with libpng's choice of filter for each row, so that
// memory stays bounded.
constexpr size_t PNG_BUFFER_BUDGET = size_t{64} << 20;

class PngWriter {
  public:
    PngWriter() = default;
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool start(FILE* file, uint32_t width, uint32_t height, const PaletteEntry palette[256],
               int level, std::string& error);
    bool writeRow(const uint8_t* row, std::string& error);
    bool finish(std::string& error);

  private:
    PngWriterState* state_ = nullptr;
};
