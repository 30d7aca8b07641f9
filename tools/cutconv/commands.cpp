#include "commands.h"

#include "check.h"
#include "cut_writer.h"
#include "output_file.h"
#include "palette_path.h"
#include "palette_source.h"
#include "png_io.h"

#include <errno.h>
#include <new>
#include <stdio.h>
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

std::string openFailure(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return "cannot open: " + systemMessage(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return "is a directory";
    }
    return "cannot open";
}

class PngSink : public RowSink {
  public:
    PngSink(FILE* file, uint32_t width, uint32_t height, ColourPlan& colours)
        : file_(file), width_(width), height_(height), colours_(colours) {}
    bool begin(FltPaletteHandle palette, std::string& error) override {
        PaletteEntry entries[256]{};
        finalColours(colours_, palette, entries);
        return writer_.start(file_, width_, height_, entries, error);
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
    PngWriter writer_;
};

class RawSink : public RowSink {
  public:
    RawSink(FILE* file, uint32_t width) : file_(file), width_(width) {}
    bool begin(FltPaletteHandle, std::string&) override { return true; }
    bool row(const uint8_t* line, std::string& error) override {
        if (fwrite(line, 1, width_, file_) == width_) {
            return true;
        }
        error = "cannot write the output: " + systemMessage(errno);
        return false;
    }

  private:
    FILE* file_;
    uint32_t width_;
};

// Flushes and closes file; false with error set when anything was lost.
bool closeOutput(FILE* file, bool toStandardOutput, std::string& error) {
    const bool flushed = fflush(file) == 0 && !ferror(file);
    const int flushError = errno;
    const bool closed = toStandardOutput || fclose(file) == 0;
    if (flushed && closed) {
        return true;
    }
    error = "cannot write the output: " + systemMessage(flushed ? errno : flushError);
    return false;
}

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
    return load.sinkError.empty() && load.status != FLT_OK && load.status != FLT_ERR_FORMAT &&
           width >= 1 && height >= 1 && load.rowsDelivered < height;
}

bool decodeChecked(const Filter& filter, Reporter& reporter, const std::string& input,
                   const std::string& output, const DecodeOptions& options) {
    const bool raw = options.raw;
    const bool force = options.force;
    // The size for the PNG header comes from the CUT header; walking every
    // row record with fltInfo first would read the file twice. A file the
    // filter refuses fails its load before any row, and nothing is kept.
    uint32_t width = 0;
    uint32_t height = 0;
    if (!readCutSize(input.c_str(), width, height)) {
        reporter.error(input, openFailure(input));
        return false;
    }
    const bool toStandardOutput = output == "-";
    if (!toStandardOutput && !force && pathExists(output)) {
        reporter.error(output, "exists (use --force to replace it)");
        return false;
    }

    std::string tempPath;
    FILE* file = stdout;
    if (!toStandardOutput) {
        std::string error;
        const int fd = createTempFile(output, raw ? ".raw" : ".png", tempPath, error);
        if (fd < 0) {
            reporter.error(output, error);
            return false;
        }
        file = fdopen(fd, "wb");
        if (!file) {
            reporter.error(output, "cannot write: " + systemMessage(errno));
            close(fd);
            unlink(tempPath.c_str());
            return false;
        }
    }
    static char standardOutputBuffer[1 << 18];
    std::vector<char> buffer(toStandardOutput ? 0 : 1 << 18);
    if (toStandardOutput) {
        setvbuf(file, standardOutputBuffer, _IOFBF, sizeof standardOutputBuffer);
    } else {
        setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    }

    ColourPlan colours = raw ? ColourPlan{} : planColours(options.palette, input);
    PngSink pngSink(file, width, height, colours);
    RawSink rawSink(file, width);
    RowSink& sink = raw ? static_cast<RowSink&>(rawSink) : pngSink;
    const LoadResult load = loadFile(filter, input.c_str(), width, height, sink);

    std::string error;
    std::string errorFile = input;
    bool ok = false;
    std::string salvaged;
    if (options.salvage && isSalvageable(load, width, height)) {
        if (fillMissingRows(sink, load, width, height, options.fill, error) &&
            (raw || pngSink.finish(error))) {
            ok = true;
            CutReading reading;
            const std::string place =
                readCutFile(input, reading) && reading.cut.fault != CUT_FAULT_NONE
                    ? cutFaultPlace(reading.cut)
                    : statusText(load.status);
            salvaged = "damaged at row " + std::to_string(load.rowsDelivered) + " (" + place +
                       "): recovered " + std::to_string(load.rowsDelivered) + " of " +
                       std::to_string(height) + " rows, the rest filled with index " +
                       std::to_string(options.fill);
        }
    } else if (!load.sinkError.empty()) {
        error = load.sinkError;
    } else if (load.status == FLT_ERR_BAD_ROW) {
        error = "row " + std::to_string(load.rowsDelivered) + ": " + statusText(load.status);
    } else if (load.status == FLT_ERR_FORMAT && load.rowsDelivered == 0) {
        error = "refused by the filter: " + statusText(load.status);
    } else if (load.status != FLT_OK) {
        error = "the filter could not load it: " + statusText(load.status);
    } else {
        ok = raw || pngSink.finish(error);
    }
    if (load.palette) {
        deletePalette(load.palette);
    }
    std::string closeError;
    if (!closeOutput(file, toStandardOutput, closeError) && ok) {
        ok = false;
        error = closeError;
        errorFile = output;
    }
    if (!ok) {
        reporter.error(errorFile, error);
        if (!toStandardOutput) {
            unlink(tempPath.c_str());
        }
        return false;
    }
    if (!toStandardOutput && !commitFile(tempPath, output, force, error)) {
        reporter.error(output, error);
        unlink(tempPath.c_str());
        return false;
    }
    // Only a finished image has colours worth warning about.
    for (const std::string& warning : colours.warnings) {
        reporter.warning(input, warning);
    }
    if (!salvaged.empty()) {
        reporter.error(input, salvaged);
        return false;
    }
    if (toStandardOutput) {
        return true;
    }
    reporter.note("wrote " + output + " (" + std::to_string(width) + " x " +
                  std::to_string(height) + ")");
    return true;
}

struct TempOutputs {
    std::string cut;
    std::string pal;
    void remove() const {
        if (!cut.empty()) {
            unlink(cut.c_str());
        }
        if (!pal.empty()) {
            unlink(pal.c_str());
        }
    }
};

// Reserves a CUT name and the palette name the filter derives from it, both
// new files in output's directory.
bool reserveTempOutputs(const std::string& output, TempOutputs& temps, std::string& error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = createTempFile(output, ".CUT", temps.cut, error);
        if (fd < 0) {
            return false;
        }
        close(fd);
        temps.pal = palettePathFor(temps.cut);
        if (temps.pal.empty()) {
            unlink(temps.cut.c_str());
            temps = {};
            error = "the path is too long for the filter's palette file";
            return false;
        }
        int errorCode = 0;
        if (createExclusive(temps.pal, error, errorCode)) {
            return true;
        }
        unlink(temps.cut.c_str());
        temps = {};
        if (errorCode != EEXIST) {
            return false;
        }
    }
    error = "cannot find a free temporary name";
    return false;
}

bool encodeChecked(const Filter& filter, Reporter& reporter, const std::string& input,
                   const std::string& output, const EncodeOptions& options) {
    const bool force = options.force;
    IndexedImage image;
    std::string error;
    if (!readPngAsIndexed(input, image, error)) {
        reporter.error(input, error);
        return false;
    }
    const std::string paletteOutput = palettePathFor(output);
    if (paletteOutput.empty()) {
        reporter.error(output, "the path is too long for the filter's palette file");
        return false;
    }
    if (!force) {
        for (const std::string& path : {output, paletteOutput}) {
            if (pathExists(path)) {
                reporter.error(path, "exists (use --force to replace it)");
                return false;
            }
        }
    }
    TempOutputs temps;
    if (!reserveTempOutputs(output, temps, error)) {
        reporter.error(output, error);
        return false;
    }
    const int32_t status = saveFile(filter, temps.cut.c_str(), image.pixels.data(), image.width,
                                    image.height, image.palette.data());
    if (status != FLT_OK) {
        reporter.error(input, "the filter could not save it: " + statusText(status));
        temps.remove();
        return false;
    }
    // The filter does not report a palette file it could not write.
    struct stat info {};
    if (stat(temps.pal.c_str(), &info) != 0 || info.st_size != 2048) {
        reporter.error(paletteOutput, "the filter did not write the palette file");
        temps.remove();
        return false;
    }
    if (!options.toolkitBytes &&
        !(closeRowsWithSingleByte(temps.cut, error) &&
          provePixels(filter, temps.cut, image.pixels.data(), image.width, image.height, error))) {
        reporter.error(output, error);
        temps.remove();
        return false;
    }
    // The palette first, so that a CUT file never appears without it.
    if (!commitFile(temps.pal, paletteOutput, force, error)) {
        reporter.error(paletteOutput, error);
        temps.remove();
        return false;
    }
    if (!commitFile(temps.cut, output, force, error)) {
        reporter.error(output, error);
        unlink(temps.cut.c_str());
        if (!force) {
            unlink(paletteOutput.c_str());
        }
        return false;
    }
    reporter.note("wrote " + output + " and " + paletteOutput + " (" + std::to_string(image.width) +
                  " x " + std::to_string(image.height) + ")");
    return true;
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

bool encodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, const EncodeOptions& options) {
    try {
        return encodeChecked(filter, reporter, input, output, options);
    } catch (const std::bad_alloc&) {
        reporter.error(input, "out of memory");
        return false;
    }
}

bool infoFiles(const Filter& filter, Reporter& reporter, const std::vector<std::string>& files,
               const CheckOptions& options) {
    bool allAccepted = true;
    for (const std::string& file : files) {
        if (options.json) {
            allAccepted = infoJson(filter, file, options) && allAccepted;
            continue;
        }
        const ProbeResult probe = probeFile(filter, file.c_str());
        printf("%s\n", file.c_str());
        if (!probe.opened) {
            printf("  filter:   cannot open it\n");
            reporter.error(file, openFailure(file));
            allAccepted = false;
            continue;
        }
        if (probe.status == FLT_OK) {
            printf("  image:    %d x %d, %d bits per pixel (%u bytes unpacked)\n", probe.info.width,
                   probe.info.height, probe.info.bitsPerPixel, probe.info.imageBytes);
        } else if (probe.headerRead) {
            printf("  image:    header says %u x %u\n", probe.headerWidth, probe.headerHeight);
        } else {
            printf("  image:    no header\n");
        }

        const CompanionPalette companion = options.palette != nullptr
                                               ? givenPalette(*options.palette)
                                               : inspectCompanionPalette(file);
        const std::string palettePath =
            options.palette ? "--palette " + options.palette->path : companion.expectedPath;
        printf("  palette:  %s (%s)\n", palettePath.empty() ? "-" : palettePath.c_str(),
               paletteState(companion).c_str());
        CutReading reading;
        const bool rowsGood = probe.status == FLT_OK && readCutFile(file, reading) &&
                              reading.cut.fault == CUT_FAULT_NONE;
        if (probe.status == FLT_OK) {
            printf("  filter:   accepts it (its test reads the record lengths only)\n");
            if (rowsGood) {
                printf("  rows:     all %u unpack; closed by the single byte %u, by 00 00 %u\n",
                       reading.cut.goodRowsBefore, reading.cut.singleEndings,
                       reading.cut.doubleEndings);
            } else if (!reading.openError.empty()) {
                printf("  rows:     not read: %s\n", reading.openError.c_str());
            } else {
                printf("  rows:     %s; decode stops there\n", cutFaultPlace(reading.cut).c_str());
            }
        } else {
            printf("  filter:   refuses it: %s\n", statusText(probe.status).c_str());
            allAccepted = false;
        }
        fflush(stdout);
        if (probe.status != FLT_OK) {
            reporter.error(file, "refused by the filter: " + statusText(probe.status));
        } else if (!rowsGood) {
            reporter.error(file, "accepted by the filter's test, but " +
                                     (reading.openError.empty() ? cutFaultPlace(reading.cut)
                                                                : reading.openError));
            allAccepted = false;
        }
    }
    return allAccepted;
}
