// cutconv thumbnail: a small RGB PNG of a CUT image with its palette applied,
// scaled down to fit a square, as desktop thumbnailers ask for. The rows are
// averaged into the output as the filter delivers them, so memory grows with
// the output and the width, never with the height of the image.
#include "commands.h"

#include "cut_input.h"
#include "filter_host.h"
#include "output_file.h"
#include "palette_source.h"
#include "reporter.h"

#include <errno.h>
#include <new>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Thumbnails are at most 1024 pixels wide in the freedesktop cache; allow
// more, within an output buffer of at most 48 MiB.
constexpr uint32_t MAX_THUMBNAIL_SIZE = 4096;

const char* const THUMBNAIL_HELP =
    R"(Usage: cutconv thumbnail -s SIZE IN.CUT OUT.png [--force]
Writes an RGB PNG of IN.CUT in the colours decode gives it, scaled down to fit
SIZE x SIZE pixels with its proportions kept (a smaller image keeps its size),
each output pixel the average of the pixels it covers. For desktop
thumbnailers: see cutflt.thumbnailer.
  -s, --size SIZE    the largest width and height, 1 to 4096
      --force        replace an existing output
      --filter LIB   the filter library (default: the installed one, or
                     $CUTCONV_FILTER)
  -q, --quiet        errors only
  -v, --verbose      say what is written
  -h, --help         this help
)";

struct ThumbnailArguments {
    std::vector<std::string> operands;
    std::string size;
    std::string filter;
    bool force = false;
    bool help = false;
    Verbosity verbosity = Verbosity::normal;
};

int usageError(const std::string& message) {
    fprintf(stderr, "cutconv: %s\nTry 'cutconv thumbnail --help'.\n", message.c_str());
    return EXIT_USAGE;
}

// argv[0] is the command's name.
bool parseThumbnail(int argc, char** argv, ThumbnailArguments& args, std::string& message) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (operandsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            args.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        std::string name;
        std::string value;
        bool hasValue = false;
        if (arg.starts_with("--")) {
            name = arg.substr(2);
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name.resize(equals);
                hasValue = true;
            }
        } else if (arg[1] == 's') {
            name = "size";
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        } else if (arg == "-q") {
            name = "quiet";
        } else if (arg == "-v") {
            name = "verbose";
        } else if (arg == "-h") {
            name = "help";
        } else {
            message = "unknown option '" + arg + "'";
            return false;
        }
        const bool takesValue = name == "size" || name == "filter";
        const bool isFlag =
            name == "force" || name == "quiet" || name == "verbose" || name == "help";
        if (!takesValue && !isFlag) {
            message = "unknown option '" + arg + "'";
            return false;
        }
        if (isFlag && hasValue) {
            message = "option '--" + name + "' takes no value";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                message = "option '" + arg + "' needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (name == "size") {
            args.size = value;
        } else if (name == "filter") {
            args.filter = value;
        } else if (name == "force") {
            args.force = true;
        } else if (name == "quiet") {
            args.verbosity = Verbosity::quiet;
        } else if (name == "verbose") {
            args.verbosity = Verbosity::verbose;
        } else {
            args.help = true;
        }
    }
    return true;
}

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
        column_.resize(width_);
        for (uint32_t x = 0; x < width_; ++x) {
            column_[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * outWidth_ / width_);
        }
        sums_.assign(static_cast<size_t>(outWidth_) * 3, 0);
        counts_.assign(outWidth_, 0);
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
        for (uint32_t x = 0; x < width_; ++x) {
            const PaletteEntry& colour = palette_[line[x]];
            uint64_t* sum = &sums_[static_cast<size_t>(column_[x]) * 3];
            sum[0] += colour.red;
            sum[1] += colour.green;
            sum[2] += colour.blue;
            ++counts_[column_[x]];
        }
        ++row_;
        return true;
    }

    // Writes out the last output row; call once the load has succeeded.
    void finish() { flush(); }

    std::vector<uint8_t> pixels; // outWidth x outHeight x RGB

  private:
    void flush() {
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
    std::vector<uint32_t> column_;
    std::vector<uint64_t> sums_;
    std::vector<uint64_t> counts_;
};

bool writeRgbPng(Workspace& workspace, const std::string& output, bool force,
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
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_stdio(&image, file, 0, pixels.data(), 0, nullptr) != 0;
    if (!written) {
        error = std::string("cannot write the PNG: ") + image.message;
    }
    const bool flushed = fflush(file) == 0 && !ferror(file);
    const int flushError = errno;
    const bool closed = fclose(file) == 0;
    if (written && !(flushed && closed)) {
        error = "cannot write the output: " + systemMessage(flushed ? errno : flushError);
    }
    std::string failedTarget;
    return written && flushed && closed &&
           workspace.moveOut({{workOutput, output}}, force, failedTarget, error);
}

bool thumbnailChecked(const Filter& filter, Reporter& reporter, uint32_t size,
                      const std::string& input, const std::string& output, bool force) {
    CutInput in;
    std::string error;
    if (!openCutInput(input, in, error)) {
        reporter.error(input, error);
        return false;
    }
    const uint32_t width = in.width;
    const uint32_t height = in.height;
    if (!force && pathExists(output)) {
        reporter.error(output, "exists (use --force to replace it)");
        return false;
    }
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
    ColourPlan colours = planColours(PaletteOptions{}, in.companion);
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
    if (!writeRgbPng(workspace, output, force, sink.pixels, outWidth, outHeight, error)) {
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

int thumbnailCommand(int argc, char** argv) {
    ThumbnailArguments args;
    std::string message;
    if (!parseThumbnail(argc, argv, args, message)) {
        return usageError(message);
    }
    if (args.help) {
        fputs(THUMBNAIL_HELP, stdout);
        return 0;
    }
    if (args.size.empty()) {
        return usageError("-s SIZE is needed");
    }
    char* end = nullptr;
    const long size = strtol(args.size.c_str(), &end, 10);
    if (*end != '\0' || size < 1 || size > static_cast<long>(MAX_THUMBNAIL_SIZE)) {
        return usageError("-s takes a number from 1 to " + std::to_string(MAX_THUMBNAIL_SIZE));
    }
    if (args.operands.size() != 2) {
        return usageError("an input CUT file and an output PNG are needed");
    }
    startInterruptHandling();
    Reporter reporter(args.verbosity);
    const std::string filterPath = args.filter.empty() ? defaultFilterPath() : args.filter;
    Filter filter;
    if (!openFilter(filterPath, filter, message)) {
        reporter.error(filterPath, message);
        return EXIT_FILE_FAILED;
    }
    bool ok = false;
    try {
        ok = thumbnailChecked(filter, reporter, static_cast<uint32_t>(size), args.operands[0],
                              args.operands[1], args.force);
    } catch (const std::bad_alloc&) {
        reporter.error(args.operands[0], "out of memory");
    }
    return ok ? 0 : EXIT_FILE_FAILED;
}

} // namespace

bool runThumbnailCommand(int argc, char** argv, int& status) {
    // The command word: the first argument that is neither an option nor the
    // value of --filter.
    int at = 0;
    for (int i = 1; i < argc && at == 0; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            at = i + 1 < argc ? i + 1 : -1;
        } else if (strcmp(argv[i], "--filter") == 0) {
            ++i;
        } else if (argv[i][0] != '-' || strcmp(argv[i], "-") == 0) {
            at = i;
        }
    }
    if (at <= 0) {
        return false;
    }
    std::vector<char*> rest(argv, argv + argc);
    if (strcmp(argv[at], "help") == 0 && at + 1 < argc && strcmp(argv[at + 1], "thumbnail") == 0) {
        static char helpOption[] = "--help";
        rest = {argv[0], helpOption};
    } else if (strcmp(argv[at], "thumbnail") == 0) {
        rest.erase(rest.begin() + at);
    } else {
        return false;
    }
    status = thumbnailCommand(static_cast<int>(rest.size()), rest.data());
    return true;
}
