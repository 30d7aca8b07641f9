/* SPDX-License-Identifier: MIT */
// PNG written on the converter's side: an indexed 8-bit PNG written row by
// row.
#pragma once

#include "filter/platform.h"
#include "memory_budget.h"

#include <stdint.h>
#include <stdio.h>
#include <string>

struct PngWriterState;

// Compression levels of the PNG writer, libdeflate's scale: 0 stores the
// rows as they are, 1 is the fastest, 12 the smallest.
constexpr int PNG_LEVEL_MIN = 0;
constexpr int PNG_LEVEL_MAX = 12;
constexpr int PNG_LEVEL_DEFAULT = 7;

// Writes an indexed 8-bit PNG with a 256-entry palette to an open file, one
// row at a time. An image of up to PNG_BUFFER_BUDGET bytes is kept whole and
// compressed at the end with libdeflate, on several threads for an image of a
// megabyte or more (see parallel_deflate.h), with the row filter that packs a
// sample of its rows best; a larger one streams through libpng and zlib
// (level at most 9), with libpng's choice of filter for each row, so that
// memory stays bounded. The whole image and its compressed form are held
// within the budget given to start (when one is): an image they do not fit
// streams.
constexpr size_t PNG_BUFFER_BUDGET = size_t{64} << 20;

// The threads each image's compression may use, process-wide: by default
// the processors the process may run on (availableCores); a batch that
// writes several images at once gives each its share.
void setPngDeflateThreads(unsigned threads);
unsigned pngDeflateThreads();

// Writes an RGB image (8 bits a channel, width x 3 bytes a row, rows top to
// bottom) to an open file as a PNG, whole, compressed with libdeflate at
// level, each row filtered Sub: for small images such as thumbnails, held in
// memory at once.
bool writeRgbPng(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height, int level,
                 std::string& error);

class PngWriter {
  public:
    PngWriter() = default;
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool start(FILE* file, uint32_t width, uint32_t height, const PaletteEntry palette[256],
               int level, std::string& error, MemoryBudget* budget = nullptr);
    bool writeRow(const uint8_t* row, std::string& error);
    bool finish(std::string& error);

  private:
    PngWriterState* state_ = nullptr;
};
