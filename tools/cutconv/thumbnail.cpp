// SPDX-License-Identifier: MIT
// cutconv thumbnail: a small RGB PNG of a CUT image with its palette applied,
// scaled down to fit a square, as desktop thumbnailers ask for. Without a
// palette file to read (a thumbnailer's sandbox shows only the image itself)
// the thumbnail is grey, index i as level i: a default palette would give
// every pixel a plausible but false colour. The rows are averaged into the
// output as the filter delivers them (thumbnail_scale.h), so memory grows
// with the output and the width, never with the height of the image.
#include "commands.h"

#include "cut_input.h"
#include "filter_host.h"
#include "output_file.h"
#include "palette_path.h"
#include "palette_source.h"
#include "png_write.h"
#include "reporter.h"
#include "thumbnail_scale.h"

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

// The rows as the filter delivers them, scaled with the colours the load
// gives the image.
class ThumbnailSink : public RowSink {
  public:
    ThumbnailSink(uint32_t width, uint32_t height, uint32_t outWidth, uint32_t outHeight,
                  ColourPlan& colours)
        : scaler(width, height, outWidth, outHeight, bestScaleKernel()), colours_(colours) {}

    // The colours a decode gives the image, from the palette the filter
    // attached.
    bool begin(FltPaletteHandle palette, std::string&) override {
        PaletteEntry entries[256]{};
        finalColours(colours_, palette, entries);
        scaler.begin(entries);
        return true;
    }

    bool row(const uint8_t* line, std::string&) override {
        scaler.row(line);
        return true;
    }

    ThumbnailScaler scaler;

  private:
    ColourPlan& colours_;
};

// The compression level of thumbnails (libdeflate's scale).
constexpr int THUMBNAIL_LEVEL = 1;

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
    // A thumbnail is small and made on demand: the fastest level, its rows
    // filtered (writeRgbPng) to pack about as small as slower levels would.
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
    sink.scaler.finish();
    if (!placeRgbPng(workspace, output, force, sink.scaler.pixels, outWidth, outHeight, error)) {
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
