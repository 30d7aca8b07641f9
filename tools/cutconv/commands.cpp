// SPDX-License-Identifier: MIT
#include "commands.h"

#include "check.h"
#include "cut_input.h"
#include "cut_writer.h"
#include "format/core_text.h"
#include "group_commit.h"
#include "output_file.h"
#include "output_names.h"
#include "palette_path.h"
#include "palette_source.h"
#include "png_read.h"
#include "png_write.h"
#include "qzcore.h"
#include "text_output.h"

#include "format/cut_format.h"
#include "format/messages.h"

#include <algorithm>
#include <errno.h>
#include <functional>
#include <memory>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

std::string withExtension(const std::string& path, const char* ext) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // A leading dot names a hidden file rather than starting an extension.
    if (dot != std::string::npos && dot > baseStart) {
        return path.substr(0, dot) + ext;
    }
    return path + ext;
}

namespace {

// The names of an encode's files inside its workspace.
constexpr char WORK_CUT[] = "o.CUT";
constexpr char WORK_CUT_PALETTE[] = "o.PAL";

// How a message names an output; "-" is standard output.
std::string outputName(const std::string& output) {
    return output == "-" ? "standard output" : output;
}

std::string temporaryDirectory() {
    const char* directory = getenv("TMPDIR");
    return directory && *directory ? directory : "/tmp";
}

class PngSink : public RowSink {
  public:
    PngSink(FILE* file, uint32_t width, uint32_t height, ColourPlan& colours, int level,
            MemoryBudget* budget)
        : file_(file), width_(width), height_(height), colours_(colours), level_(level),
          budget_(budget) {}
    bool begin(FltPaletteHandle palette, std::string& error) override {
        PaletteEntry entries[256]{};
        finalColours(colours_, palette, entries);
        return writer_.start(file_, width_, height_, entries, level_, error, budget_);
    }
    bool row(const uint8_t* line, std::string& error) override {
        return writer_.writeRow(line, error);
    }
    bool finish(std::string& error) { return writer_.finish(error); }

  private:
    FILE* file_;
    uint32_t width_;
    uint32_t height_;
    ColourPlan& colours_;
    int level_;
    MemoryBudget* budget_;
    PngWriter writer_;
};

class RawSink : public RowSink {
  public:
    RawSink(FILE* file, uint32_t width) : file_(file), width_(width) {}
    bool begin(FltPaletteHandle, std::string&) override { return true; }
    bool row(const uint8_t* line, std::string& error) override {
        // One thread writes the output: no lock per row.
        if (fwrite_unlocked(line, 1, width_, file_) == width_) {
            return true;
        }
        error = "cannot write the output: " + systemMessage(errno);
        return false;
    }

  private:
    FILE* file_;
    uint32_t width_;
};

// The rows a load did not deliver, filled with one index; the image ends
// complete. False with error set when the sink fails.
bool fillMissingRows(RowSink& sink, const LoadResult& load, uint32_t width, uint32_t height,
                     uint8_t fill, std::string& error) {
    if (!load.paletteAttached && !sink.begin(load.palette, error)) {
        return false;
    }
    const std::vector<uint8_t> line(width, fill);
    for (uint32_t row = load.rowsDelivered; row < height; ++row) {
        if (!sink.row(line.data(), error)) {
            return false;
        }
    }
    return true;
}

// A load that stopped inside the image, with the header read: the rows
// before the stop are the file's.
bool isSalvageable(const LoadResult& load, uint32_t width, uint32_t height) {
    return load.sinkError.empty() && width >= 1 &&
           cutLoadSalvageable(load.status, load.rowsDelivered, height);
}

// Puts the job's outputs in place, then says what became of the file
// (finished: its warnings and notes, false when it still failed): at once, or
// for a batch when its group commit has made them durable. A failed move is
// reported naming failureName, or the target that failed when it is empty.
bool placeOutputs(Reporter& reporter, Workspace workspace, std::vector<Workspace::Move> moves,
                  bool force, const std::string& failureName, const BatchJob& batch,
                  std::function<bool()> finished) {
    if (batch.commit) {
        batch.commit->submit({batch.job, std::move(workspace), std::move(moves), force, failureName,
                              std::move(finished)});
        return true;
    }
    std::string failedTarget;
    std::string error;
    if (!workspace.moveOut(moves, force, failedTarget, error)) {
        reporter.error(failureName.empty() ? failedTarget : failureName, error);
        return false;
    }
    return finished();
}

bool decodeChecked(const Filter& filter, Reporter& reporter, const std::string& input,
                   const std::string& output, const DecodeOptions& options) {
    const bool raw = options.raw;
    const bool force = options.force;
    const bool toStandardOutput = output == "-";
    const std::string clash =
        toStandardOutput ? std::string() : replacesInput(output, input, palettePathFor(input));
    if (!clash.empty()) {
        reporter.error(output, clash);
        return false;
    }
    // The size for the PNG header comes from the CUT header; walking every
    // row record with fltInfo first would read the file twice. A file the
    // filter refuses fails its load before any row, and nothing is kept.
    const bool imageOnly = decodesImageOnly(output, options);
    CutInput in;
    std::string error;
    if (!openCutInput(input, in, error, !imageOnly)) {
        reporter.error(input, error);
        return false;
    }
    const std::string refusal = toStandardOutput ? std::string() : outputRefusal(output, force);
    if (!refusal.empty()) {
        reporter.error(output, refusal);
        return false;
    }

    Workspace workspace;
    std::string loadPath = imageOnly ? imageOnlyPath(in) : std::string();
    if (!imageOnly &&
        (!workspace.create(toStandardOutput ? temporaryDirectory() : directoryOf(output), error) ||
         !handToFilter(workspace, in, loadPath, error))) {
        reporter.error(toStandardOutput ? input : output, error);
        return false;
    }
    const char* workOutput = raw ? "o.raw" : "o.png";
    FILE* file = stdout;
    if (!toStandardOutput) {
        const int fd = workspace.createFile(workOutput, error);
        file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!file) {
            if (fd >= 0) {
                error = "cannot write: " + systemMessage(errno);
                close(fd);
            }
            reporter.error(output, error);
            return false;
        }
    }
    static char standardOutputBuffer[1 << 18];
    // Each thread's, kept from one file of a batch to the next (the stream
    // is closed before the thread's next file).
    constexpr size_t FILE_BUFFER = 1 << 18;
    thread_local std::unique_ptr<char[]> buffer;
    if (toStandardOutput) {
        // A file takes large writes faster; a pipe holds 64 KiB, and a
        // larger buffer there only costs the pages it is made of.
        struct stat target {};
        const bool toFile = fstat(STDOUT_FILENO, &target) == 0 && S_ISREG(target.st_mode);
        setvbuf(file, standardOutputBuffer, _IOFBF,
                toFile ? sizeof standardOutputBuffer : size_t{1} << 16);
    } else {
        if (!buffer) {
            buffer.reset(new char[FILE_BUFFER]);
        }
        setvbuf(file, buffer.get(), _IOFBF, FILE_BUFFER);
    }

    const uint32_t width = in.width;
    const uint32_t height = in.height;
    // A salvage fills no more rows than the file has records for: a header
    // claiming more gets an image cut to what is there.
    CutReading reading;
    const bool readFirst = options.salvage && readCutFile(loadPath, reading);
    const bool recordsEnd = readFirst && reading.cut.fault != CUT_FAULT_NONE &&
                            !isRowFault(reading.cut.fault) && !isHeaderFault(reading.cut.fault);
    const uint32_t outHeight = recordsEnd ? std::min(height, reading.cut.faultRow) : height;
    ColourPlan colours = raw ? ColourPlan{} : planColours(options.palette, in.companion);
    PngSink pngSink(file, width, outHeight, colours, options.pngLevel, options.budget);
    RawSink rawSink(file, width);
    RowSink& sink = raw ? static_cast<RowSink&>(rawSink) : pngSink;
    kernelTakeFileError();
    const LoadResult load = loadFile(filter, loadPath.c_str(), width, height, sink);

    // A message names the file that failed: the input, or the output.
    std::string errorFile = input;
    bool ok = false;
    std::string salvaged;
    if (!load.inputError.empty()) {
        error = load.inputError;
    } else if (options.salvage && isSalvageable(load, width, height)) {
        // Read through the workspace: the very file the filter read.
        const std::string place = readFirst && reading.cut.fault != CUT_FAULT_NONE
                                      ? cutFaultPlace(reading.cut)
                                      : statusText(load.status);
        if (load.rowsDelivered == 0) {
            error = "damaged at row 0 (" + place + "): no row to recover, nothing written";
        } else if (fillMissingRows(sink, load, width, outHeight, options.fill, error) &&
                   (raw || pngSink.finish(error))) {
            ok = true;
            salvaged = "damaged at row " + std::to_string(load.rowsDelivered) + " (" + place +
                       "): recovered " + std::to_string(load.rowsDelivered) + " of " +
                       std::to_string(height) + " rows, the rest filled with index " +
                       std::to_string(options.fill);
            if (outHeight < height) {
                salvaged += "; the file holds " + std::to_string(outHeight) +
                            " rows, so the image was cut to " + std::to_string(outHeight);
            }
        } else {
            errorFile = outputName(output);
        }
    } else if (!load.sinkError.empty()) {
        error = load.sinkError;
        errorFile = outputName(output);
    } else if (load.status != FLT_OK) {
        error = loadFailure(load.status, load.rowsDelivered);
        if (!options.salvage && isSalvageable(load, width, height) && load.rowsDelivered > 0) {
            error += coreText([&](char* out, size_t capacity) {
                return cutSalvageHint(load.rowsDelivered, "", out, capacity);
            });
        }
    } else {
        ok = raw || pngSink.finish(error);
        if (!ok) {
            errorFile = outputName(output);
        }
    }
    if (load.palette) {
        deletePalette(load.palette);
    }
    std::string closeError;
    if (!closeOutput(file, toStandardOutput, closeError) && ok) {
        ok = false;
        error = closeError;
        errorFile = outputName(output);
    }
    if (!ok) {
        if (toStandardOutput) {
            stopIfOutputGone();
        }
        reporter.error(errorFile, error);
        return false;
    }
    struct stat times {};
    if (!toStandardOutput && options.preserveTimes &&
        (fstat(in.image.get(), &times) != 0 || !workspace.copyTimes(workOutput, times, error))) {
        reporter.error(output, error.empty() ? "cannot read the input's times" : error);
        return false;
    }
    // Only a finished image has colours worth warning about.
    auto finished = [&reporter, input, output, warnings = colours.warnings, salvaged, width, height,
                     toStandardOutput] {
        for (const std::string& warning : warnings) {
            reporter.warning(input, warning);
        }
        if (!salvaged.empty()) {
            reporter.error(input, salvaged);
            return false;
        }
        if (!toStandardOutput) {
            reporter.note("wrote " + output + " (" + std::to_string(width) + " x " +
                          std::to_string(height) + ")");
        }
        return true;
    };
    if (toStandardOutput) {
        return finished();
    }
    return placeOutputs(reporter, std::move(workspace), {{workOutput, output}}, force, output,
                        options.batch, finished);
}

// Why a save that ended in FLT_ERR_FILE_OPEN failed, from the kernel's reason
// and from what the filter left in the workspace.
std::string saveFailure(const Workspace& workspace, int32_t status) {
    const int reason = kernelTakeFileError();
    struct stat info {};
    const std::string what =
        workspace.statFile(WORK_CUT, info) ? "cannot write it" : "cannot create it";
    if (!reason) {
        return what + ": " + statusText(status);
    }
    return what + ": " + systemMessage(reason) + " (status " + std::to_string(status) + ")";
}

// What to do about a PNG the CUT format cannot hold, for its message.
std::string pngFixHint(const std::string& error) {
    if (error.starts_with("more than 256 colours")) {
        return cutPngFixHint(CUT_PNG_TOO_MANY_COLOURS);
    }
    if (error.find("opaque") != std::string::npos ||
        error.find("transparent") != std::string::npos) {
        return cutPngFixHint(CUT_PNG_NOT_OPAQUE);
    }
    return {};
}

bool encodeChecked(const Filter& filter, Reporter& reporter, const std::string& input,
                   const std::string& output, const EncodeOptions& options) {
    const bool force = options.force;
    // Everything that rules the output out, before any work.
    const std::string problem = encodeOutputProblem(input, output);
    if (!problem.empty()) {
        reporter.error(output, problem);
        return false;
    }
    const std::string paletteOutput = palettePathFor(output);
    for (const std::string& path : {output, paletteOutput}) {
        // A palette left alone by a killed run may be finished (--skip-existing).
        const bool keptPalette = options.completeHalfPair && path == paletteOutput;
        const std::string refusal = outputRefusal(path, force || keptPalette);
        if (!refusal.empty()) {
            reporter.error(path, refusal);
            return false;
        }
    }
    IndexedImage image;
    std::string error;
    if (!readPngAsIndexed(input, options.limits, image, error)) {
        reporter.error(input, error + pngFixHint(error));
        return false;
    }
    // The palette lands beside the image, so one workspace holds both.
    Workspace workspace;
    if (!workspace.create(directoryOf(output), error)) {
        reporter.error(output, error);
        return false;
    }
    const std::string savePath = workspace.filterPath(WORK_CUT);
    kernelTakeFileError();
    kernelTakeLostWrite();
    const int32_t status = saveFile(filter, savePath.c_str(), image.rows(), image.palette.data());
    if (status == FLT_ERR_FILE_OPEN) {
        reporter.error(output, saveFailure(workspace, status));
        return false;
    }
    if (status != FLT_OK) {
        reporter.error(input, "the filter could not save it: " + statusText(status));
        return false;
    }
    // The filter does not report a palette file it could not write.
    struct stat info {};
    if (!workspace.statFile(WORK_CUT_PALETTE, info) || info.st_size != 2048) {
        const int reason = kernelTakeFileError();
        reporter.error(paletteOutput, "the filter did not write the palette file" +
                                          (reason ? ": " + systemMessage(reason) : std::string()));
        return false;
    }
    // Nor bytes the kernel took but could not put in the file as it closed it.
    if (const int reason = kernelTakeLostWrite()) {
        reporter.error(output, "cannot write it: " + systemMessage(reason));
        return false;
    }
    // The disk starts on the files while the rows are rewritten and proved,
    // so that making them durable before their rename waits less.
    const bool durable = outputSync();
    if (durable) {
        startWriteback(workspace.filterPath(WORK_CUT_PALETTE));
        if (options.toolkitBytes) {
            startWriteback(savePath);
        }
    }
    if (!options.toolkitBytes && !(closeRowsWithSingleByte(savePath, durable, error) &&
                                   provePixels(filter, savePath, image.rows(), error))) {
        reporter.error(output, error);
        return false;
    }
    if (options.preserveTimes) {
        struct stat times {};
        if (stat(input.c_str(), &times) != 0 || !workspace.copyTimes(WORK_CUT, times, error) ||
            !workspace.copyTimes(WORK_CUT_PALETTE, times, error)) {
            reporter.error(output, error.empty() ? "cannot read the input's times" : error);
            return false;
        }
    }
    // The palette first, so that a CUT file never appears without it.
    std::vector<Workspace::Move> moves{{WORK_CUT_PALETTE, paletteOutput}, {WORK_CUT, output}};
    if (options.completeHalfPair && pathExists(paletteOutput)) {
        // Only a palette this very conversion writes is the other half.
        if (!workspace.sameBytes(WORK_CUT_PALETTE, paletteOutput)) {
            reporter.error(paletteOutput, "exists without " + output +
                                              " and holds other colours: not replaced (use "
                                              "--force instead of --skip-existing to replace it)");
            return false;
        }
        moves.erase(moves.begin());
    }
    auto finished = [&reporter, input, output, paletteOutput, warning = image.warning,
                     width = image.width, height = image.height] {
        if (!warning.empty()) {
            reporter.warning(input, warning);
        }
        reporter.note("wrote " + output + " and " + paletteOutput + " (" + std::to_string(width) +
                      " x " + std::to_string(height) + ")");
        return true;
    };
    return placeOutputs(reporter, std::move(workspace), std::move(moves), force, {}, options.batch,
                        finished);
}

} // namespace

bool decodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, const DecodeOptions& options) {
    try {
        return decodeChecked(filter, reporter, input, output, options);
    } catch (const std::bad_alloc&) {
        reporter.error(input, "out of memory");
        return false;
    }
}

namespace {

// Whether output names the file read, by its name (letter case ignored) or as
// another name of the same file.
bool namesFile(const std::string& output, const struct stat* made, const std::string& read) {
    struct stat info {};
    return !read.empty() && (sameOutput(output, read) ||
                             (made && stat(read.c_str(), &info) == 0 &&
                              info.st_dev == made->st_dev && info.st_ino == made->st_ino));
}

} // namespace

std::string replacesInput(const std::string& output, const std::string& input,
                          const std::string& inputPalette) {
    struct stat made {};
    const struct stat* existing = stat(output.c_str(), &made) == 0 ? &made : nullptr;
    if (namesFile(output, existing, input)) {
        return "would replace its own input " + input;
    }
    if (namesFile(output, existing, inputPalette)) {
        return "would replace the palette file " + inputPalette + " of its input " + input;
    }
    return {};
}

std::string encodeOutputProblem(const std::string& input, const std::string& output) {
    const std::string paletteOutput = palettePathFor(output);
    if (paletteOutput.empty()) {
        return "the path is too long for the filter's palette file";
    }
    if (sameOutput(output, paletteOutput)) {
        return "the image and its palette file " + paletteOutput + " would be one file";
    }
    for (const std::string& made : {output, paletteOutput}) {
        const std::string clash = replacesInput(made, input, {});
        if (!clash.empty()) {
            return clash;
        }
    }
    return {};
}

bool encodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, const EncodeOptions& options) {
    try {
        return encodeChecked(filter, reporter, input, output, options);
    } catch (const std::bad_alloc&) {
        reporter.error(input, "out of memory");
        return false;
    }
}
