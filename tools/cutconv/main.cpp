// cutconv: converts between CUT images (with their .PAL palette files) and
// PNG, through the CUT filter library, loaded as a host loads it.
#include "check.h"
#include "commands.h"
#include "convert.h"
#include "filter_host.h"
#include "input_file.h"
#include "output_file.h"
#include "output_names.h"
#include "png_read.h"
#include "png_write.h"
#include "reporter.h"
#include "text_output.h"

#include "cutflt/version.h"
#include "format/palette_format.h"

#include <algorithm>
#include <errno.h>
#include <new>
#include <stdint.h>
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

const char* const MAIN_HELP = R"(Usage: cutconv [OPTION]... COMMAND [ARG]...
Converts CUT images and their .PAL palette files to and from PNG through the
CUT filter library.

Commands:
  info FILE.CUT...                  what the filter makes of each file
  check PATH.CUT...                 a full reading of each file and its palette
  decode IN.CUT [-o OUT.png]        CUT to indexed PNG (or .raw indices)
  encode IN.png [-o OUT.CUT]        PNG to CUT and its .PAL
  convert PATH... --to png|cut      many files and folders at a time
  thumbnail -s SIZE IN.CUT OUT.png  a small RGB PNG, the palette applied

Options for every command:
  -q, --quiet          errors only
  -v, --verbose        say what is written
      --filter LIB     the filter library (default: $CUTCONV_FILTER, or
                       the installed libcutflt.so)
  -h, --help           help; 'cutconv COMMAND --help' for a command
      --version        the version

Exit status: 0 success, 1 a file failed, 2 wrong usage, 130 or 143
interrupted (SIGINT, SIGTERM: no partial output is left).
)";

const char* const INFO_HELP = R"(Usage: cutconv info [--json] [--palette FILE] PATH.CUT...
For each file: its size, the palette file the filter will use (and what it
holds), whether the filter accepts the file (its test reads the record
lengths only), and whether every row unpacks, or where the first does not.
A folder stands for every .cut file below it.
      --json           one JSON object per file, on one line (see the README)
      --palette FILE   describe FILE as the palette instead of each image's own
Exits 1 when any file is refused or has a row that does not unpack.

  cutconv info LOGO.CUT
  cutconv info --json archive/*.CUT > report.jsonl
)";

const char* const CHECK_HELP = R"(Usage: cutconv check [-q|-v] [--json] [--palette FILE] PATH.CUT...
Reads each CUT file whole, every record and every packed row, and its
palette file, and prints one line per file: OK with the image's size, the
two row endings found (closed by the single byte, or by 00 00) and the
palette, or the first fault with its place. Exits 1 if any file is faulty;
a palette file that is missing, unreadable, of another format or cut short is
a fault.
  -q, --quiet          print only the faulty files
  -v, --verbose        also a line for every row that does not unpack
      --json           one JSON object per file, on one line (see the README)
      --palette FILE   check the images against FILE instead of their own

  cutconv check disc1/*.CUT
  disc1/LOGO.CUT: OK: 320 x 200, rows closed by the single byte 200, by 00 00 0; palette disc1/LOGO.PAL (CUT, 256 colours)
  disc1/MAP.CUT: row 12 at byte 4410: a run reaches past the width 320
)";

const char* const PALETTE_OPTIONS = R"(Colours:
      --palette FILE   colour with FILE (a CUT, JASC-PAL or RIFF palette)
                       instead of the image's own .PAL
      --no-palette grey|mono|default
                       the palette for an image without a usable palette
                       file: a grey ramp, black and white (index 0 black,
                       the rest white: line art), or the kernel's default
                       palette. Without it the filter's choice stands: the
                       default palette for a missing file, grey for a
                       malformed one. A warning names the one used.
      --raw-palette    a CUT palette whose header states a maximum below 255
                       (63: 6-bit VGA colours) is scaled to 0..255 when every
                       colour keeps to it; this keeps the bytes as they stand
Damaged files:
      --salvage        keep the rows before the first bad row, fill the rest
                       and write the image; still exits 1
      --fill N         the index the salvage fills with (default 0)
)";

const char* const DECODE_HELP =
    R"(Usage: cutconv decode IN.CUT [-o OUT] [--raw] [--force] [OPTION]...
Writes an indexed 8-bit PNG with the 256 colours the filter attached.
  -o, --output OUT   the output (default: IN with the extension .png);
                     '-' writes to standard output; a name ending in .raw
                     writes the bare 8-bit indices, row after row
      --raw          write bare indices whatever the name
      --level N      PNG compression, 0 (none) to 12 (smallest, slowest);
                     default 7
      --force        replace an existing output (a regular file; a device,
                     FIFO, link or folder is never replaced)
      --no-sync      no fsync of the output and its folder (faster, less safe)
      --preserve-times
                     give the output the input's modification time
)";

const char* const DECODE_EXAMPLES = R"(
  cutconv decode LOGO.CUT --palette DISC.PAL
  cutconv decode LINEART.CUT --no-palette mono
  cutconv decode BROKEN.CUT --salvage --fill 255
)";

const char* const ENCODE_HELP =
    R"(Usage: cutconv encode IN.png [-o OUT.CUT] [--force] [--toolkit-bytes]
Writes OUT.CUT and its palette file (OUT.PAL). Accepts indexed PNGs of any
bit depth, greyscale, and colour or grey+alpha images of at most 256
colours, all fully opaque. A row whose last group is a run is closed by the
single byte (... 8n v 00), which ImageMagick, GraphicsMagick and FreeImage
read as the filter does; the result is read back through the filter and
compared pixel by pixel before it is kept.
  -o, --output OUT   the CUT file (default: IN with the extension .CUT)
      --force        replace existing outputs (regular files only); the pair
                     is replaced whole or not at all
      --no-sync      no fsync of the outputs and their folder
      --preserve-times
                     give the outputs the input's modification time
      --toolkit-bytes
                     the rows byte for byte as the filter's own save writes
                     them (such rows end ... 8n v 00 00)
      --max-pixels N refuse a larger image before reading it (default
                     268435456, that is 16384 x 16384)
      --max-memory N memory the images being converted may take together,
                     in bytes, or with K, M or G (default: half the
                     machine's memory)
)";

const char* const CONVERT_HELP =
    R"(Usage: cutconv convert PATH... --to png|cut [-o DIR] [-j N] [--force] [OPTION]...
Converts the files named and, below each folder named, every .cut file (for
--to png) or .png file (for --to cut), letter case ignored. Files whose
outputs would be the same file are refused before any work. Goes on past
files that fail and exits 1 if any did, or if any entry could not be read.
      --to png|cut   the output format
  -o, --output DIR   write the outputs below DIR, keeping the folder layout
                     (default: each beside its input)
  -j, --jobs N       N files at a time (default: the number of processors)
      --level N      PNG compression, 0 to 12 (default 7); see decode --help
      --force        replace existing outputs
      --files-from LIST
                     also the paths listed in LIST, one a line ('-':
                     standard input); below DIR a listed path keeps its
                     folders when it is relative and has no '..'
  -0, --null         the list is NUL-separated, as find -print0 writes it
      --dry-run      list what would be written and write nothing
      --skip-existing
                     leave alone a file whose outputs all exist (to finish
                     an interrupted run); counted apart; a palette file left
                     without its image is finished when it is this one's
      --clean        remove the temporary folders (.cutconv-XXXXXX) that
                     killed runs left below PATH and DIR, those proven the
                     converter's; with --dry-run only list them; without
                     --to, only that
      --no-sync      no fsync of the outputs and their folders (faster on
                     many small files, less safe on a power failure)
      --preserve-times
                     give each output its input's modification time
      --toolkit-bytes, --max-pixels N, --max-memory N
                     (--to cut) as for encode; -j never takes more memory
An interrupted run (Ctrl-C, SIGTERM) removes its temporary files and exits
130 or 143; what it finished stays.
The colour and salvage options of decode apply to --to png.

  find disc -iname '*.cut' -print0 | cutconv convert --files-from - -0 --to png -o png
  cutconv convert disc --to png -o png --dry-run
)";

const char* const THUMBNAIL_HELP =
    R"(Usage: cutconv thumbnail -s SIZE IN.CUT OUT.png [--force]
Writes an RGB PNG of IN.CUT in the colours decode gives it, scaled down to fit
SIZE x SIZE pixels with its proportions kept (a smaller image keeps its size),
each output pixel the average of the pixels it covers. For desktop
thumbnailers: see cutflt.thumbnailer.
  -s, --size SIZE    the largest width and height, 1 to 4096
      --force        replace an existing output (a regular file only)
      --no-sync      no fsync of the output and its folder
)";

std::string commandHelp(const std::string& command) {
    if (command == "decode") {
        return std::string(DECODE_HELP) + PALETTE_OPTIONS + DECODE_EXAMPLES;
    }
    if (command == "convert") {
        return std::string(CONVERT_HELP) + PALETTE_OPTIONS;
    }
    return {};
}

struct Arguments {
    std::string command;
    std::vector<std::string> operands;
    std::string output;
    bool hasOutput = false;
    std::string target;
    std::string jobs;
    std::string level;
    std::string filter;
    std::string palette;
    std::string noPalette;
    std::string fill;
    std::string filesFrom;
    bool rawPalette = false;
    bool toolkitBytes = false;
    bool salvage = false;
    bool json = false;
    bool dryRun = false;
    bool nulSeparated = false;
    bool skipExisting = false;
    bool clean = false;
    bool noSync = false;
    bool preserveTimes = false;
    std::string maxPixels;
    std::string maxMemory;
    std::string size;
    bool force = false;
    bool raw = false;
    bool help = false;
    bool version = false;
    Verbosity verbosity = Verbosity::normal;
    std::vector<std::string> given; // long names of the options given
};

const char* helpFor(const std::string& command) {
    if (command == "info") {
        return INFO_HELP;
    }
    if (command == "decode") {
        return DECODE_HELP;
    }
    if (command == "encode") {
        return ENCODE_HELP;
    }
    if (command == "convert") {
        return CONVERT_HELP;
    }
    if (command == "check") {
        return CHECK_HELP;
    }
    if (command == "thumbnail") {
        return THUMBNAIL_HELP;
    }
    return nullptr;
}

int usageError(const std::string& command, const std::string& message) {
    fprintf(stderr, "cutconv: %s\nTry 'cutconv %s--help'.\n", message.c_str(),
            command.empty() ? "" : (command + " ").c_str());
    return EXIT_USAGE;
}

// Parses argv into arguments; returns false with message set on a usage error.
bool parse(int argc, char** argv, Arguments& args, std::string& message) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (operandsOnly || arg == "-" || arg.empty() || arg[0] != '-') {
            if (args.command.empty()) {
                args.command = arg;
            } else {
                args.operands.push_back(arg);
            }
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
        } else {
            // Short options: -q, -v, -h alone or together; -o, -j and -s take a
            // value.
            const char letter = arg[1];
            const std::string rest = arg.substr(2);
            if (letter == 'o' || letter == 'j' || letter == 's') {
                name = letter == 'o' ? "output" : letter == 'j' ? "jobs" : "size";
                if (!rest.empty()) {
                    value = rest;
                    hasValue = true;
                }
            } else {
                for (size_t k = 1; k < arg.size(); ++k) {
                    const char flag = arg[k];
                    if (flag == 'q') {
                        args.verbosity = Verbosity::quiet;
                    } else if (flag == 'v') {
                        args.verbosity = Verbosity::verbose;
                    } else if (flag == 'h') {
                        args.help = true;
                    } else if (flag == '0') {
                        args.nulSeparated = true;
                        args.given.push_back("null");
                    } else {
                        message = std::string("unknown option '-") + flag + "'";
                        return false;
                    }
                }
                continue;
            }
        }
        const bool takesValue = name == "output" || name == "jobs" || name == "to" ||
                                name == "filter" || name == "palette" || name == "no-palette" ||
                                name == "fill" || name == "files-from" || name == "max-pixels" ||
                                name == "max-memory" || name == "size" || name == "level";
        const bool isFlag = name == "quiet" || name == "verbose" || name == "help" ||
                            name == "version" || name == "force" || name == "raw" ||
                            name == "raw-palette" || name == "toolkit-bytes" || name == "salvage" ||
                            name == "json" || name == "dry-run" || name == "null" ||
                            name == "skip-existing" || name == "clean" || name == "no-sync" ||
                            name == "preserve-times";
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
        args.given.push_back(name);
        if (name == "output") {
            args.output = value;
            args.hasOutput = true;
        } else if (name == "jobs") {
            args.jobs = value;
        } else if (name == "level") {
            args.level = value;
        } else if (name == "to") {
            args.target = value;
        } else if (name == "filter") {
            args.filter = value;
        } else if (name == "quiet") {
            args.verbosity = Verbosity::quiet;
        } else if (name == "verbose") {
            args.verbosity = Verbosity::verbose;
        } else if (name == "help") {
            args.help = true;
        } else if (name == "version") {
            args.version = true;
        } else if (name == "force") {
            args.force = true;
        } else if (name == "raw") {
            args.raw = true;
        } else if (name == "palette") {
            args.palette = value;
        } else if (name == "no-palette") {
            args.noPalette = value;
        } else if (name == "fill") {
            args.fill = value;
        } else if (name == "files-from") {
            args.filesFrom = value;
        } else if (name == "raw-palette") {
            args.rawPalette = true;
        } else if (name == "toolkit-bytes") {
            args.toolkitBytes = true;
        } else if (name == "salvage") {
            args.salvage = true;
        } else if (name == "json") {
            args.json = true;
        } else if (name == "dry-run") {
            args.dryRun = true;
        } else if (name == "null") {
            args.nulSeparated = true;
        } else if (name == "skip-existing") {
            args.skipExisting = true;
        } else if (name == "clean") {
            args.clean = true;
        } else if (name == "no-sync") {
            args.noSync = true;
        } else if (name == "preserve-times") {
            args.preserveTimes = true;
        } else if (name == "max-pixels") {
            args.maxPixels = value;
        } else if (name == "max-memory") {
            args.maxMemory = value;
        } else if (name == "size") {
            args.size = value;
        }
    }
    return true;
}

// Options that only some commands take.
bool checkOptions(const Arguments& args, std::string& message) {
    struct Allowed {
        const char* option;
        const char* commands;
    };
    static const Allowed allowed[] = {
        {"output", " decode encode convert "},
        {"force", " decode encode convert thumbnail "},
        {"size", " thumbnail "},
        {"raw", " decode "},
        {"to", " convert "},
        {"jobs", " convert "},
        {"palette", " decode convert info check "},
        {"no-palette", " decode convert "},
        {"raw-palette", " decode convert "},
        {"toolkit-bytes", " encode convert "},
        {"salvage", " decode convert "},
        {"fill", " decode convert "},
        {"level", " decode convert "},
        {"json", " info check "},
        {"files-from", " convert "},
        {"null", " convert "},
        {"dry-run", " convert "},
        {"skip-existing", " convert "},
        {"clean", " convert "},
        {"no-sync", " decode encode convert thumbnail "},
        {"preserve-times", " decode encode convert "},
        {"max-pixels", " encode convert "},
        {"max-memory", " encode convert "},
    };
    for (const std::string& option : args.given) {
        for (const Allowed& rule : allowed) {
            if (option == rule.option &&
                !strstr(rule.commands, (" " + args.command + " ").c_str())) {
                message = "the " + args.command + " command takes no option '--" + option + "'";
                return false;
            }
        }
    }
    if (args.command == "convert") {
        if (args.target == "cut" && (!args.noPalette.empty() || args.rawPalette || args.salvage ||
                                     !args.fill.empty() || !args.palette.empty())) {
            message =
                "--palette, --no-palette, --raw-palette, --salvage and --fill are for --to png";
            return false;
        }
        if (args.target == "png" &&
            (args.toolkitBytes || !args.maxPixels.empty() || !args.maxMemory.empty())) {
            message = "--toolkit-bytes, --max-pixels and --max-memory are for --to cut";
            return false;
        }
        if (args.nulSeparated && args.filesFrom.empty()) {
            message = "-0 goes with --files-from";
            return false;
        }
    }
    if (!args.fill.empty() && !args.salvage) {
        message = "--fill goes with --salvage";
        return false;
    }
    if (args.force && args.skipExisting) {
        message = "--force and --skip-existing exclude each other";
        return false;
    }
    return true;
}

// A number from 0 to max, all of the text; false otherwise.
bool readNumber(const std::string& text, long max, long& value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    value = strtol(text.c_str(), nullptr, 10);
    return value <= max;
}

// The choices that colour a decoded image; false with message set on a
// usage error.
bool paletteOptions(const Arguments& args, PaletteOptions& palette, std::string& message) {
    palette.rawPalette = args.rawPalette;
    if (args.noPalette.empty()) {
        return true;
    }
    if (args.noPalette == "grey" || args.noPalette == "gray") {
        palette.noPalette = NoPalette::grey;
    } else if (args.noPalette == "mono") {
        palette.noPalette = NoPalette::mono;
    } else if (args.noPalette == "default") {
        palette.noPalette = NoPalette::kernelDefault;
    } else {
        message = "--no-palette takes grey, mono or default, not '" + args.noPalette + "'";
        return false;
    }
    return true;
}

// Reads the palette file named by --palette once, for every image; false
// with the error reported when it cannot be used.
bool readGivenPalette(Reporter& reporter, const std::string& path, bool raw, PaletteFile& file) {
    if (!readPaletteAt(path, file)) {
        reporter.error(path, file.openError);
        return false;
    }
    if (file.format == PaletteFormat::unknown) {
        reporter.error(path, "not a palette file (CUT, JASC or RIFF): " + file.problem);
        return false;
    }
    if (!file.problem.empty()) {
        reporter.error(path, std::string("a ") + paletteFormatName(file.format) +
                                 " palette that cannot be read: " + file.problem);
        return false;
    }
    for (const std::string& warning : {shortPaletteWarning(file), scalingNote(file, raw)}) {
        if (!warning.empty()) {
            reporter.warning(path, warning);
        }
    }
    return true;
}

// A count with an optional K, M or G (powers of 1024); false when it is none.
bool parseAmount(const std::string& text, uint64_t& amount) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    int shift = 0;
    if (*end == 'K' || *end == 'k') {
        shift = 10;
    } else if (*end == 'M' || *end == 'm') {
        shift = 20;
    } else if (*end == 'G' || *end == 'g') {
        shift = 30;
    }
    if (shift) {
        ++end;
    }
    if (errno != 0 || *end != '\0' || value == 0 || value > (UINT64_MAX >> shift)) {
        return false;
    }
    amount = static_cast<uint64_t>(value) << shift;
    return true;
}

bool endsWithRaw(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    return asciiLowerCase(name.substr(name.size() - 4)) == ".raw";
}

// The last extension of a name, in lower case ("" when it has none).
std::string extensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return dot != std::string::npos && dot > base ? asciiLowerCase(path.substr(dot)) : "";
}

// Extensions of the formats the converter does not write.
bool namesOtherFormat(const std::string& ext) {
    static const char* const others[] = {".jpg", ".jpeg", ".gif",  ".bmp", ".tif", ".tiff", ".webp",
                                         ".jxl", ".avif", ".heic", ".ppm", ".pgm", ".pbm",  ".pnm",
                                         ".tga", ".pcx",  ".ico",  ".jp2", ".psd", ".xpm",  ".svg",
                                         ".pal", ".gz",   ".zip",  ".txt", ".json"};
    for (const char* other : others) {
        if (ext == other) {
            return true;
        }
    }
    return false;
}

// Why -o of command names the wrong kind of output, or empty.
std::string outputNameProblem(const std::string& command, const std::string& output) {
    const std::string ext = extensionOf(output);
    if (output == "-" || ext.empty()) {
        return {};
    }
    if (command == "decode" || command == "thumbnail") {
        const bool pngOnly = command == "thumbnail";
        if (ext == ".png" || (!pngOnly && ext == ".raw")) {
            return {};
        }
        if (ext == ".cut") {
            return command +
                   " writes a PNG, not a CUT file: name the output .png (a CUT file "
                   "is made by 'cutconv encode IN.png -o " +
                   output + "')";
        }
        if (namesOtherFormat(ext) || ext == ".raw") {
            return command + " writes a PNG" + (pngOnly ? "" : " (or .raw indices)") + ", not " +
                   ext + ": name the output .png";
        }
        return {};
    }
    if (command == "encode") {
        if (ext == ".png") {
            return "encode writes a CUT file and its .PAL, not a PNG: name the output .CUT (a "
                   "PNG is made by 'cutconv decode IN.CUT -o " +
                   output + "')";
        }
        if (namesOtherFormat(ext) || ext == ".raw") {
            return "encode writes a CUT file and its .PAL, not " + ext + ": name the output .CUT";
        }
        return {};
    }
    // convert: -o is a folder.
    struct stat info {};
    const bool folder = stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!folder && (ext == ".png" || ext == ".cut" || ext == ".raw" || namesOtherFormat(ext))) {
        return "-o names the folder convert writes into, and '" + output +
               "' names a file: for one file use decode or encode";
    }
    return {};
}

// The mistake the first bytes of input show: an image of the other format,
// or a palette file given as the image. Empty when they show none.
std::string inputHint(const std::string& command, const std::string& input) {
    std::string error;
    const int fd = openInputFile(input, error);
    if (fd < 0) {
        return {};
    }
    uint8_t head[PAL_HEADER_SIZE] = {};
    const long got = readAt(fd, head, sizeof head, 0);
    close(fd);
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool png = got >= 8 && memcmp(head, pngSignature, sizeof pngSignature) == 0;
    if (got == sizeof head && isPaletteHeader(head)) {
        return input + " is a palette file, not an image: give the CUT image it colours";
    }
    if (command != "encode" && png) {
        return input + " is a PNG file, not a CUT image; did you mean 'cutconv encode " + input +
               "'?";
    }
    if (command == "encode" && !png && extensionOf(input) == ".cut") {
        return input + " is not a PNG file; did you mean 'cutconv decode " + input + "'?";
    }
    return {};
}

unsigned processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

int runCommandLine(int argc, char** argv) {
    Arguments args;
    std::string message;
    if (!parse(argc, argv, args, message)) {
        return usageError(args.command, message);
    }
    if (args.command == "help") {
        args.command = args.operands.empty() ? "" : args.operands[0];
        args.operands.clear();
        args.help = true;
    }
    if (args.version) {
        printf("cutconv %s\n", CUTFLT_VERSION_STRING);
        return 0;
    }
    if (args.help || args.command.empty()) {
        const std::string combined = commandHelp(args.command);
        const char* help = args.command.empty() ? MAIN_HELP
                           : !combined.empty()  ? combined.c_str()
                                                : helpFor(args.command);
        if (!help) {
            return usageError("", "unknown command '" + args.command + "'");
        }
        fputs(help, args.help ? stdout : stderr);
        return args.help ? 0 : EXIT_USAGE;
    }
    if (!helpFor(args.command)) {
        return usageError("", "unknown command '" + args.command + "'");
    }
    if (!checkOptions(args, message)) {
        return usageError(args.command, message);
    }

    ConvertOptions convert;
    if ((args.command == "info" || args.command == "check") && args.operands.empty()) {
        return usageError(args.command, "no file given");
    }
    DecodeOptions decode;
    decode.raw = args.raw;
    decode.force = args.force;
    decode.salvage = args.salvage;
    decode.preserveTimes = args.preserveTimes;
    if (!paletteOptions(args, decode.palette, message)) {
        return usageError(args.command, message);
    }
    if (!args.fill.empty()) {
        long fill = 0;
        if (!readNumber(args.fill, 255, fill)) {
            return usageError(args.command, "--fill takes an index from 0 to 255");
        }
        decode.fill = static_cast<uint8_t>(fill);
    }
    if (!args.level.empty()) {
        long level = 0;
        if (!readNumber(args.level, PNG_LEVEL_MAX, level)) {
            return usageError(args.command, "--level takes a number from 0 to 12");
        }
        decode.pngLevel = static_cast<int>(level);
    }
    EncodeOptions encode;
    encode.force = args.force;
    encode.toolkitBytes = args.toolkitBytes;
    encode.preserveTimes = args.preserveTimes;
    if (!args.maxPixels.empty() && !parseAmount(args.maxPixels, encode.limits.maxPixels)) {
        return usageError(args.command, "--max-pixels takes a whole number above 0, with K, M "
                                        "or G at most, not '" +
                                            args.maxPixels + "'");
    }
    // Half of what the machine, its control group or the process's
    // address-space limit leaves.
    uint64_t maxMemory = std::min(machineMemory(), addressSpaceLeft()) / 2;
    if (!args.maxMemory.empty() && !parseAmount(args.maxMemory, maxMemory)) {
        return usageError(args.command, "--max-memory takes a number of bytes above 0, with K, "
                                        "M or G at most, not '" +
                                            args.maxMemory + "'");
    }
    // One budget for every image held at once, however many run at a time.
    MemoryBudget budget(maxMemory);
    encode.limits.budget = &budget;
    long thumbnailSize = 0;
    if (args.command == "thumbnail") {
        if (args.size.empty()) {
            return usageError(args.command, "-s SIZE is needed");
        }
        if (!readNumber(args.size, MAX_THUMBNAIL_SIZE, thumbnailSize) || thumbnailSize < 1) {
            return usageError(args.command,
                              "-s takes a number from 1 to " + std::to_string(MAX_THUMBNAIL_SIZE));
        }
        if (args.operands.size() != 2) {
            return usageError(args.command, "an input CUT file and an output PNG are needed");
        }
    }
    if ((args.command == "decode" || args.command == "encode") && args.operands.size() != 1) {
        const std::string second = args.operands.size() == 2 ? args.operands[1] : "";
        const std::string ext = extensionOf(second);
        if (!args.hasOutput && (ext == ".png" || ext == ".cut" || ext == ".raw")) {
            return usageError(args.command,
                              "one input file at a time; use -o " + second + " for the output");
        }
        return usageError(args.command, args.operands.empty() ? "no input file given"
                                                              : "one input file at a time");
    }
    if (args.hasOutput || args.command == "thumbnail") {
        const std::string output = args.command == "thumbnail" ? args.operands[1] : args.output;
        const std::string problem = outputNameProblem(args.command, output);
        if (!problem.empty()) {
            return usageError(args.command, problem);
        }
    }
    if (args.command == "decode" || args.command == "encode" || args.command == "thumbnail") {
        const std::string hint = inputHint(args.command, args.operands[0]);
        if (!hint.empty()) {
            return usageError(args.command, hint);
        }
    }
    if (args.command == "encode" && args.output == "-") {
        return usageError(args.command, "a CUT file and its palette cannot go to standard output");
    }
    if (args.hasOutput && args.output.empty()) {
        return usageError(args.command, "empty output name");
    }
    if (args.command == "convert") {
        if (args.operands.empty() && args.filesFrom.empty()) {
            return usageError(args.command, "no file or folder given");
        }
        if (args.target == "png") {
            convert.target = ConvertTarget::png;
        } else if (args.target == "cut") {
            convert.target = ConvertTarget::cut;
        } else if (args.clean && args.target.empty()) {
            convert.convert = false;
        } else {
            return usageError(args.command, args.target.empty() ? "--to png or --to cut is needed"
                                                                : "--to takes png or cut, not '" +
                                                                      args.target + "'");
        }
        convert.jobs = processorCount();
        if (!args.jobs.empty()) {
            char* end = nullptr;
            const long jobs = strtol(args.jobs.c_str(), &end, 10);
            if (*end != '\0' || jobs < 1 || jobs > 1024) {
                return usageError(args.command, "-j takes a number from 1 to 1024");
            }
            convert.jobs = static_cast<unsigned>(jobs);
        }
        convert.outputDirectory = args.output;
        convert.force = args.force;
        convert.decode = decode;
        convert.encode = encode;
        convert.dryRun = args.dryRun;
        convert.skipExisting = args.skipExisting;
        convert.clean = args.clean;
    }

    setOutputSync(!args.noSync);
    startInterruptHandling();
    Reporter reporter(args.verbosity);
    const std::string filterPath = args.filter.empty() ? defaultFilterPath() : args.filter;
    Filter filter;
    if (!openFilter(filterPath, filter, message)) {
        reporter.error(filterPath, message);
        return EXIT_FILE_FAILED;
    }

    PaletteFile givenPalette;
    if (!args.palette.empty()) {
        if (!readGivenPalette(reporter, args.palette, args.rawPalette, givenPalette)) {
            return EXIT_FILE_FAILED;
        }
        decode.palette.given = &givenPalette;
        convert.decode.palette.given = &givenPalette;
    }

    bool ok = false;
    if (args.command == "info" || args.command == "check") {
        CheckOptions check;
        check.json = args.json;
        check.palette = args.palette.empty() ? nullptr : &givenPalette;
        check.verbosity = args.verbosity;
        std::vector<std::string> files;
        const bool walked = expandFolders(reporter, args.operands, files);
        ok = args.command == "info" ? infoFiles(filter, reporter, files, check)
                                    : checkFiles(files, check);
        ok = ok && walked;
    } else if (args.command == "decode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".png");
        decode.raw = args.raw || endsWithRaw(output);
        ok = decodeFile(filter, reporter, input, output, decode);
    } else if (args.command == "thumbnail") {
        ok = thumbnailFile(filter, reporter, static_cast<uint32_t>(thumbnailSize), args.operands[0],
                           args.operands[1], args.force);
    } else if (args.command == "encode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".CUT");
        ok = encodeFile(filter, reporter, input, output, encode);
    } else {
        std::vector<std::string> listed;
        if (!args.filesFrom.empty() &&
            !readPathList(args.filesFrom, args.nulSeparated, listed, message)) {
            reporter.error(args.filesFrom == "-" ? "standard input" : args.filesFrom, message);
            return EXIT_FILE_FAILED;
        }
        ok = convertPaths(filter, reporter, args.operands, listed, convert);
    }
    return ok ? 0 : EXIT_FILE_FAILED;
}

} // namespace

int main(int argc, char** argv) {
    int status = EXIT_FILE_FAILED;
    // Resources the system refuses end the run with a message, never an
    // abort; the workspaces go as the stack unwinds.
    try {
        status = runCommandLine(argc, argv);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "cutconv: out of memory\n");
    } catch (const std::exception& problem) {
        fprintf(stderr, "cutconv: %s\n", problem.what());
    }
    // What went to standard output must have got there.
    if (!flushOutput()) {
        fprintf(stderr, "cutconv: standard output: cannot write: %s\n",
                systemMessage(errno).c_str());
        return status != 0 ? status : EXIT_FILE_FAILED;
    }
    return status;
}
