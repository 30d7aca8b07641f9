// SPDX-License-Identifier: MIT
// cutconv thumbnail: a small RGB PNG of a CUT image with its palette applied,
// scaled down to fit a square, as desktop thumbnailers ask for. Without a
// palette file to read (a thumbnailer's sandbox shows only the image itself)
// the thumbnail is grey, index i as level i: a default palette would give
// every pixel a plausible but false colour. The rows are
// averaged into the output as the filter delivers them, so memory grows with
// the output and the width, never with the height of the image.
#include "commands.h"

#include "cut_input.h"
#include "filter_host.h"
#include "output_file.h"
#include "palette_path.h"
#include "palette_source.h"
#include "png_write.h"
#include "reporter.h"

#include <algorithm>
#include <errno.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The output size: the image scaled down to fit size x size, at least one
// pixel each way; an image that fits keeps its size.
void fitInto(uint32_t size, uint32_t width, uint32_t height, uint32_t& outWidth,
             uint32_t& outHeight) {
    if (width <= size && height <= size) {
        outWidth = width;
        outHeight = height;
        return;
    }
    const uint64_t longer = width >= height ? width : height;
    const auto scaled = [&](uint32_t side) {
        const uint64_t value = (static_cast<uint64_t>(side) * size + longer / 2) / longer;
        return static_cast<uint32_t>(value < 1 ? 1 : value);
    };
    outWidth = scaled(width);
    outHeight = scaled(height);
}

// Averages the rows of a width x height image into an outWidth x outHeight
// RGB image: source column x falls into output column x * outWidth / width,
// and rows likewise, so that every source pixel counts exactly once.
class ThumbnailSink : public RowSink {
  public:
    ThumbnailSink(uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight,
                  ColourPlan& colours)
        : width_(width), height_(height), outWidth_(outWidth), outHeight_(outHeight),
          colours_(colours) {}

    // The colours a decode gives the image, from the palette the filter
    // attached.
    bool begin(FltPaletteHandle palette, std::string&) override {
        finalColours(colours_, palette, palette_);
        // Output column o takes the source columns x with x * outWidth /
        // width == o: from spanStart_[o] up to spanStart_[o + 1].
        spanStart_.resize(size_t{outWidth_} + 1);
        for (uint32_t o = 0; o <= outWidth_; ++o) {
            spanStart_[o] = static_cast<uint32_t>(
                (static_cast<uint64_t>(o) * width_ + outWidth_ - 1) / outWidth_);
        }
        for (int i = 0; i < 256; ++i) {
            packed_[i] = packColour(palette_[i]);
        }
        sums_.assign(static_cast<size_t>(outWidth_) * 3, 0);
        counts_.assign(outWidth_, 0);
        held_.assign(outWidth_, 0);
        heldCount_.assign(outWidth_, 0);
        pixels.assign(static_cast<size_t>(outWidth_) * outHeight_ * 3, 0);
        return true;
    }

    bool row(const uint8_t* line, std::string&) override {
        const uint32_t outRow =
            static_cast<uint32_t>(static_cast<uint64_t>(row_) * outHeight_ / height_);
        if (outRow != outRow_) {
            flush();
            outRow_ = outRow;
        }
        // Each output column's span is summed in registers, the three
        // channels side by side in one word, and kept in that form across
        // the rows of the output row (held[o], of heldCount[o] pixels) until
        // one more span could overflow a field.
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
            counts_[o] += span;
        }
        ++row_;
        return true;
    }

    // Writes out the last output row; call once the load has succeeded.
    void finish() { flush(); }

    std::vector<uint8_t> pixels; // outWidth x outHeight x RGB

  private:
    // The sum of the colours of count pixels (at most SPAN_IN_REGISTER), in
    // four independent sums so that the adds do not wait on each other.
    uint64_t spanFields(const uint8_t* run, uint32_t count) const {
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
    }

    // Adds column o's held fields to its channel sums.
    void spill(uint32_t o) {
        const uint64_t fields = held_[o];
        uint64_t* sum = &sums_[static_cast<size_t>(o) * 3];
        sum[0] += fields & FIELD_MASK;
        sum[1] += (fields >> FIELD_BITS) & FIELD_MASK;
        sum[2] += fields >> (2 * FIELD_BITS);
        held_[o] = 0;
        heldCount_[o] = 0;
    }

    void flush() {
        for (uint32_t o = 0; o < outWidth_; ++o) {
            spill(o);
        }
        uint8_t* out = &pixels[static_cast<size_t>(outRow_) * outWidth_ * 3];
        for (uint32_t x = 0; x < outWidth_; ++x) {
            const uint64_t count = counts_[x];
            for (int channel = 0; channel < 3; ++channel) {
                uint64_t& sum = sums_[static_cast<size_t>(x) * 3 + channel];
                out[x * 3 + channel] =
                    static_cast<uint8_t>(count == 0 ? 0 : (sum + count / 2) / count);
                sum = 0;
            }
            counts_[x] = 0;
        }
    }

    uint32_t width_;
    uint32_t height_;
    uint32_t outWidth_;
    uint32_t outHeight_;
    uint32_t row_ = 0;
    uint32_t outRow_ = 0;
    ColourPlan& colours_;
    PaletteEntry palette_[256]{};
    // A colour as three 21-bit fields of one word: the sum of up to
    // SPAN_IN_REGISTER of them keeps each channel in its field.
    static constexpr unsigned FIELD_BITS = 21;
    static constexpr uint64_t FIELD_MASK = (uint64_t{1} << FIELD_BITS) - 1;
    static constexpr uint32_t SPAN_IN_REGISTER = FIELD_MASK / 255;
    static uint64_t packColour(const PaletteEntry& colour) {
        return colour.red | uint64_t{colour.green} << FIELD_BITS |
               uint64_t{colour.blue} << (2 * FIELD_BITS);
    }
    uint64_t packed_[256]{};
    std::vector<uint32_t> spanStart_;
    std::vector<uint64_t> sums_;
    std::vector<uint64_t> counts_;
    std::vector<uint64_t> held_;
    std::vector<uint32_t> heldCount_;
};

// The compression level of thumbnails (libdeflate's scale).
constexpr int THUMBNAIL_LEVEL = 4;

bool placeRgbPng(Workspace& workspace, const std::string& output, bool force,
                 const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                 std::string& error) {
    const char* workOutput = "o.png";
    const int fd = workspace.createFile(workOutput, error);
    if (fd < 0) {
        return false;
    }
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        error = "cannot write: " + systemMessage(errno);
        close(fd);
        return false;
    }
    // A thumbnail is small and made on demand: a fast level.
    const bool written = writeRgbPng(file, pixels.data(), width, height, THUMBNAIL_LEVEL, error);
    std::string closeError;
    const bool closed = closeOutput(file, false, closeError);
    if (written && !closed) {
        error = closeError;
    }
    std::string failedTarget;
    return written && closed &&
           workspace.moveOut({{workOutput, output}}, force, failedTarget, error);
}

bool thumbnailChecked(const Filter& filter, Reporter& reporter, uint32_t size,
                      const std::string& input, const std::string& output, bool force) {
    std::string refusal = replacesInput(output, input, palettePathFor(input));
    if (refusal.empty()) {
        refusal = outputRefusal(output, force);
    }
    if (!refusal.empty()) {
        reporter.error(output, refusal);
        return false;
    }
    CutInput in;
    std::string error;
    if (!openCutInput(input, in, error)) {
        reporter.error(input, error);
        return false;
    }
    const uint32_t width = in.width;
    const uint32_t height = in.height;
    Workspace workspace;
    std::string loadPath;
    if (!workspace.create(directoryOf(output), error) ||
        !handToFilter(workspace, in, loadPath, error)) {
        reporter.error(output, error);
        return false;
    }
    // A header of zero width or height is refused by the load before any
    // row; the sink is then never begun.
    uint32_t outWidth = 1;
    uint32_t outHeight = 1;
    if (width > 0 && height > 0) {
        fitInto(size, width, height, outWidth, outHeight);
    }
    PaletteOptions options;
    options.noPalette = NoPalette::grey;
    ColourPlan colours = planColours(options, in.companion);
    ThumbnailSink sink(width, height, outWidth, outHeight, colours);
    const LoadResult load = loadFile(filter, loadPath.c_str(), width, height, sink);
    if (load.palette) {
        deletePalette(load.palette);
    }
    if (!load.inputError.empty() || !load.sinkError.empty()) {
        reporter.error(input, load.inputError + load.sinkError);
        return false;
    }
    if (load.status != FLT_OK) {
        reporter.error(input, loadFailure(load.status, load.rowsDelivered));
        return false;
    }
    sink.finish();
    if (!placeRgbPng(workspace, output, force, sink.pixels, outWidth, outHeight, error)) {
        reporter.error(output, error);
        return false;
    }
    for (const std::string& warning : colours.warnings) {
        reporter.warning(input, warning);
    }
    reporter.note("wrote " + output + " (" + std::to_string(outWidth) + " x " +
                  std::to_string(outHeight) + ")");
    return true;
}

} // namespace

bool thumbnailFile(const Filter& filter, Reporter& reporter, uint32_t size,
                   const std::string& input, const std::string& output, bool force) {
    try {
        return thumbnailChecked(filter, reporter, size, input, output, force);
    } catch (const std::bad_alloc&) {
        reporter.error(input, "out of memory");
        return false;
    }
}
