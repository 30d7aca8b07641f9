/* SPDX-License-Identifier: MIT */
// The scaling of cutconv thumbnail: the rows of an indexed image averaged,
// with a palette applied, into a smaller RGB image. Source column x falls
// into output column x * outWidth / width, and rows likewise, so that every
// source pixel counts exactly once; each output pixel is the rounded mean of
// the colours falling into it.
#pragma once

#include "qzcore.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

// How the colours of a row are summed. Every kernel gives the same bytes.
enum ScaleKernel {
    SCALE_PLAIN, // each output column's span, three channels to a word
    SCALE_WIDE,  // AVX-512: the channels of every column summed down the rows
};

// Whether this CPU runs kernel.
bool scaleKernelRuns(ScaleKernel kernel);
// The fastest kernel this CPU runs.
ScaleKernel bestScaleKernel();

class ThumbnailScaler {
  public:
    // width, height, outWidth and outHeight at least 1, the output no larger
    // than the image either way.
    ThumbnailScaler(uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight,
                    ScaleKernel kernel);

    void begin(const PaletteEntry palette[256]);
    // The next row, width indices; rows past height are ignored.
    void row(const uint8_t* line);
    // Writes out the last output row, once every row has come.
    void finish();

    std::vector<uint8_t> pixels; // outWidth x outHeight x RGB

  private:
    void rowPlain(const uint8_t* line);
    void spill(uint32_t o);
    void spillColumns();
    void flush();

    uint32_t width_;
    uint32_t height_;
    uint32_t outWidth_;
    uint32_t outHeight_;
    ScaleKernel kernel_;
    uint32_t row_ = 0;
    uint32_t outRow_ = 0;
    uint32_t rowsInOutRow_ = 0; // rows summed into the current output row
    // Output column o takes the source columns from spanStart_[o] up to
    // spanStart_[o + 1].
    std::vector<uint32_t> spanStart_;
    std::vector<uint64_t> sums_; // the current output row's, RGB per column

    // SCALE_PLAIN: a colour as three 21-bit fields of one word; each output
    // column's span is summed in that form and kept across rows (held_[o],
    // of heldCount_[o] pixels) until one more span could overflow a field.
    static constexpr unsigned FIELD_BITS = 21;
    static constexpr uint64_t FIELD_MASK = (uint64_t{1} << FIELD_BITS) - 1;
    static constexpr uint32_t SPAN_IN_REGISTER = FIELD_MASK / 255;
    uint64_t packed_[256]{};
    std::vector<uint64_t> held_;
    std::vector<uint32_t> heldCount_;

    // SCALE_WIDE: each channel's palette (channels_[c][i]) and its sums per
    // source column over the rows held (columns_, channel c from c *
    // columnStride_), 16 bits each: at most ROWS_IN_COLUMN rows before they
    // are added to sums_.
    static constexpr uint32_t ROWS_IN_COLUMN = 0xFFFF / 255;
    uint8_t channels_[3][256]{};
    size_t columnStride_ = 0;
    std::vector<uint16_t> columns_;
    std::vector<uint32_t> prefix_; // the running sums of one channel's columns_
    uint32_t heldRows_ = 0;
};
