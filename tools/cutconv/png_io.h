// PNG on the converter's side: any PNG read into palette indices, and an
// indexed 8-bit PNG written row by row.
#pragma once

#include "filter/platform.h"

#include <array>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;             // width * height indices, rows back to back
    std::array<PaletteEntry, 256> palette{}; // entries the image does not use are black
};

// Reads the PNG at path: an indexed image of any bit depth as it is, greyscale
// of up to 8 bits with a grey ramp, anything else (colour, alpha, 16 bits)
// when it has at most 256 colours, each fully opaque and exact in 8 bits.
// False with error set otherwise.
bool readPngAsIndexed(const std::string& path, IndexedImage& image, std::string& error);

struct PngWriterState;

// Writes an indexed 8-bit PNG with a 256-entry palette to an open file, one
// row at a time.
class PngWriter {
  public:
    PngWriter() = default;
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool start(FILE* file, uint32_t width, uint32_t height, const PaletteEntry palette[256],
               std::string& error);
    bool writeRow(const uint8_t* row, std::string& error);
    bool finish(std::string& error);

  private:
    PngWriterState* state_ = nullptr;
};
