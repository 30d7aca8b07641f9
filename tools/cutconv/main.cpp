// SPDX-License-Identifier: MIT
// cutconv: converts between CUT images (with their .PAL palette files) and
// PNG, through the CUT filter library, loaded as a host loads it.
#include "check.h"
#include "commands.h"
#include "convert.h"
#include "filter_host.h"
#include "info.h"
#include "input_file.h"
#include "options.h"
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

// Turns a command line into one run of one command. runCommandLine() parses the arguments, answers
// help and version requests, and checks options, operands and output names with the helpers above
// it, which return false or a message for what they refuse. Only then does it start interrupt
// handling, load the filter, read a given palette and call the function that does the command's
// work, so wrong usage ends with EXIT_USAGE before any filter is loaded. main() wraps this: it
// turns exceptions into messages and flushes standard output last, because a failed write there
// must also change the exit status.
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char* const MAIN_HELP = R"(Usage: cutconv [OPTION]... COMMAND [ARG]...
Converts CUT images and their .PAL palette files to and from PNG through the
CUT filter library.

Commands:
  info PATH.CUT...                  what the filter makes of each file
  check PATH.CUT...                 a full reading of each file and its palette
  decode IN.CUT [-o OUT.png]        CUT to indexed PNG (or .raw indices)
  encode IN.png [-o OUT.CUT]        PNG to CUT and its .PAL
  convert PATH... --to png|cut      many files and folders at a time
  thumbnail -s SIZE IN.CUT OUT.png  a small RGB PNG, the palette applied

Options for every command:
)";

// The raw string opens with a line break, which leaves a blank line between the option list that
// helpFor() puts before it and this text.
const char* const MAIN_FOOTER = R"(
Exit status: 0 success, 1 a file failed, 2 wrong usage, 130 or 143
interrupted (SIGINT, SIGTERM: no partial output is left).
)";

// One command's help in two parts, because helpFor() puts the generated option list between text
// and footer. An empty footer adds nothing.
struct CommandHelp {
    const char* name;
    const char* text;   // usage and what it does
    const char* footer; // after the options
};

// This table also decides which commands exist: runCommandLine() treats a name that helpFor() does
// not find here as unknown, so a new command needs an entry as well as its branch there.
const CommandHelp COMMANDS[] = {
    {"info", R"(Usage: cutconv info [--json] [--palette FILE] PATH.CUT...
For each file: its size, the palette file the filter will use (and what it
holds), whether the filter accepts the file (its test reads the record
lengths only), and whether every row unpacks, or where the first does not.
A folder stands for every .cut file below it.
)",
     R"(Exits 1 when any file is refused or has a row that does not unpack.

  cutconv info LOGO.CUT
  cutconv info --json archive/*.CUT > report.jsonl
)"},
    {"check", R"(Usage: cutconv check [-q|-v] [--json] [--palette FILE] PATH.CUT...
Reads each CUT file whole, every record and every packed row, and its
palette file, and prints one line per file: OK with the image's size, the
two row endings found (closed by the single byte, or by 00 00) and the
palette, or the first fault with its place. A folder stands for every .cut
file below it. Exits 1 if any file is faulty; a palette file that is
missing, unreadable, of another format or cut short is a fault.
)",
     R"(
  cutconv check disc1/*.CUT
  disc1/LOGO.CUT: OK: 320 x 200, rows closed by the single byte 200, by 00 00 0; palette disc1/LOGO.PAL (CUT, 256 colours)
  disc1/MAP.CUT: row 12 at byte 4410: a run reaches past the width 320
)"},
    {"decode", R"(Usage: cutconv decode IN.CUT [-o OUT] [--raw] [--force] [OPTION]...
Writes an indexed 8-bit PNG with the 256 colours the filter attached.
)",
     R"(
  cutconv decode LOGO.CUT --palette DISC.PAL
  cutconv decode LINEART.CUT --no-palette mono
  cutconv decode BROKEN.CUT --salvage --fill 255
)"},
    {"encode", R"(Usage: cutconv encode IN.png [-o OUT.CUT] [--force] [--toolkit-bytes]
Writes OUT.CUT and its palette file (OUT.PAL). Accepts indexed PNGs of any
bit depth, greyscale, and colour or grey+alpha images of at most 256
colours, all fully opaque. A row whose last group is a run is closed by the
single byte (... 8n v 00), which ImageMagick, GraphicsMagick and FreeImage
read as the filter does; the result is read back through the filter and
compared pixel by pixel before it is kept.
)",
     ""},
    {"convert",
     R"(Usage: cutconv convert PATH... --to png|cut [-o DIR] [-j N] [--force] [OPTION]...
Converts the files named and, below each folder named, every .cut file (for
--to png) or .png file (for --to cut), letter case ignored. Files whose
outputs would be the same file are refused before any work. Goes on past
files that fail and exits 1 if any did, or if any entry could not be read.
)",
     R"(An interrupted run (Ctrl-C, SIGTERM) removes its temporary files and exits
130 or 143; what it finished stays. The colour and salvage options apply to
--to png; --toolkit-bytes, --max-pixels and --max-memory to --to cut.

  find disc -iname '*.cut' -print0 | cutconv convert --files-from - -0 --to png -o png
  cutconv convert disc --to png -o png --dry-run
)"},
    {"thumbnail", R"(Usage: cutconv thumbnail -s SIZE IN.CUT OUT.png [--force]
Writes an RGB PNG of IN.CUT in the colours decode gives it (grey, index i as
level i, when there is no palette file to read), scaled down to fit SIZE x SIZE
pixels with its proportions kept (a smaller image keeps its size),
each output pixel the average of the pixels it covers. For desktop
thumbnailers: see cutflt.thumbnailer.
)",
     ""},
};

// The help of command ("" for the main help); empty for no such command.
std::string helpFor(const std::string& command) {
    if (command.empty()) {
        return MAIN_HELP + optionHelp("") + MAIN_FOOTER;
    }
    for (const CommandHelp& help : COMMANDS) {
        if (command == help.name) {
            return help.text + optionHelp(command) + help.footer;
        }
    }
    return {};
}

// Returns the exit status so that callers can report and leave in one statement. With command
// "decode" the hint reads 'cutconv decode --help'; with an empty one it reads 'cutconv --help'.
int usageError(const std::string& command, const std::string& message) {
    fprintf(stderr, "cutconv: %s\nTry 'cutconv %s--help'.\n", message.c_str(),
            command.empty() ? "" : (command + " ").c_str());
    return EXIT_USAGE;
}

// The choices that colour a decoded image; false with message set on a
// usage error.
bool paletteOptions(const Arguments& args, PaletteOptions& palette, std::string& message) {
    // Set before the early return below, since it applies whether or not --no-palette was given.
    // Without that option palette.noPalette keeps its default.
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
    // Three refusals are told apart in order: a file that cannot be opened, one of no known
    // format, and one of a known format whose contents cannot be read. The format must be checked
    // before the problem text, because the last message names the format.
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
    // These are remarks on a palette that can be used, so they are reported once here and do not
    // change the result. An empty string means nothing to say.
    for (const std::string& warning : {shortPaletteWarning(file), scalingNote(file, raw)}) {
        if (!warning.empty()) {
            reporter.warning(path, warning);
        }
    }
    return true;
}

// Looks at the end of the whole name rather than at extensionOf(), so a file called just ".raw"
// counts too, where extensionOf() gives an empty string. The length test comes first because
// size() - 4 would wrap around for a shorter name and substr would throw.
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
    // A dot counts only after the first character of the last path part. "disc/A.B.CUT" gives
    // ".cut"; "dir.d/file" gives "", its dot lying before the slash; "disc/.cut" gives "", its dot
    // being the first character of the name.
    return dot != std::string::npos && dot > base ? asciiLowerCase(path.substr(dot)) : "";
}

// Extensions of the formats the converter does not write.
bool namesOtherFormat(const std::string& ext) {
    // Entries are in lower case with their dot, the form extensionOf() returns, so ext must come
    // from there. An extension missing from this list is not refused by the callers.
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
    // Standard output and names without an extension say nothing about a format, so they pass for
    // every command.
    if (output == "-" || ext.empty()) {
        return {};
    }
    if (command == "decode" || command == "thumbnail") {
        // decode may also write raw indices, thumbnail may not. That one difference decides both
        // whether .raw is accepted and how the refusal is worded.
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
        // An extension that belongs to no listed format is let through: "logo.v2" is taken as a
        // name the user chose.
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
    // A folder that exists is accepted whatever it is called, so one named "art.png" passes; the
    // same name is refused when nothing or a plain file is there. A failed stat counts as no
    // folder.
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
    // No hint is not an approval: a file that cannot be opened is left for the command itself to
    // deal with.
    if (fd < 0) {
        return {};
    }
    uint8_t head[PAL_HEADER_SIZE] = {};
    // got may be less than the buffer or negative, so each test below first checks that enough
    // bytes came: 8 for the PNG signature, the full header for a palette.
    const int64_t got = readHostFile(fd, head, sizeof head, 0);
    close(fd);
    static const uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool png = got >= 8 && memcmp(head, pngSignature, sizeof pngSignature) == 0;
    // Comes first because a palette file is the wrong input for every command that asks for a
    // hint, encode included.
    if (got == sizeof head && isPaletteHeader(head)) {
        return input + " is a palette file, not an image: give the CUT image it colours";
    }
    if (command != "encode" && png) {
        return input + " is a PNG file, not a CUT image; did you mean 'cutconv encode " + input +
               "'?";
    }
    // A missing PNG signature alone proves little, so the name must also end in .cut. A damaged
    // "x.png" gets no hint here and goes on to encode.
    if (command == "encode" && !png && extensionOf(input) == ".cut") {
        return input + " is not a PNG file; did you mean 'cutconv decode " + input + "'?";
    }
    return {};
}

unsigned processorCount() {
    // sysconf returns -1 when it cannot tell; the run then counts on one processor, so the number
    // of jobs is never 0.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// Later steps lean on earlier ones: the operand counts are checked before operands[0] or
// operands[1] is read, and names and numbers are settled before the options that hold them are
// copied. A new check that can end in usageError belongs before startInterruptHandling().
int runCommandLine(int argc, char** argv) {
    Arguments args;
    std::string message;
    if (!parseCommandLine(argc, argv, args, message)) {
        return usageError(args.command, message);
    }
    // "help decode" is rewritten as "decode" with help set, and "help" alone as the main help.
    // Operands after the first are dropped.
    if (args.command == "help") {
        args.command = args.operands.empty() ? "" : args.operands[0];
        args.operands.clear();
        args.help = true;
    }
    // Answered before the command is looked up, so it works with no command or an unknown one.
    if (args.version) {
        printLine(std::string("cutconv ") + CUTFLT_VERSION_STRING);
        return 0;
    }
    const std::string help = helpFor(args.command);
    if (help.empty()) {
        return usageError("", "unknown command '" + args.command + "'");
    }
    if (args.listOptions) {
        fputs(optionList(args.command).c_str(), stdout);
        return 0;
    }
    if (args.help || args.command.empty()) {
        // Help that was asked for is a result and goes to standard output with status 0; a call
        // without a command is a mistake, so the same text goes to standard error with EXIT_USAGE.
        fputs(help.c_str(), args.help ? stdout : stderr);
        return args.help ? 0 : EXIT_USAGE;
    }
    // Runs after the help branches, so that asking for help succeeds even beside options that do
    // not fit the command.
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
    // Numbers were checked against the table's grammar and range as parsed.
    long number = 0;
    // When the parse fails, decode.fill keeps its default. The cast to uint8_t relies on the range
    // having been checked, since a larger number would be cut to its low 8 bits.
    if (parseNumber(args.fill, number)) {
        decode.fill = static_cast<uint8_t>(number);
    }
    if (parseNumber(args.level, number)) {
        decode.pngLevel = static_cast<int>(number);
    }
    EncodeOptions encode;
    encode.force = args.force;
    encode.toolkitBytes = args.toolkitBytes;
    encode.preserveTimes = args.preserveTimes;
    if (!args.maxPixels.empty()) {
        parseAmount(args.maxPixels, encode.limits.maxPixels);
    }
    // Half of what the machine, its control group or the process's
    // address-space limit leaves.
    uint64_t maxMemory = std::min(machineMemory(), addressSpaceLeft()) / 2;
    // An amount that is given replaces the computed one and is not halved. Without it, 8 GiB of
    // machine memory and 2 GiB of address space left give 1 GiB.
    if (!args.maxMemory.empty()) {
        parseAmount(args.maxMemory, maxMemory);
    }
    // One budget for every image held at once, however many run at a time.
    MemoryBudget budget(maxMemory);
    // Both option sets point at the same local budget, which has to outlive every call below. The
    // pointers are set before convert copies decode and encode, so its copies share the budget
    // too.
    encode.limits.budget = &budget;
    decode.budget = &budget;
    long thumbnailSize = 0;
    if (args.command == "thumbnail") {
        if (args.size.empty()) {
            return usageError(args.command, "-s SIZE is needed");
        }
        parseNumber(args.size, thumbnailSize);
        // The exact count also makes the reads of operands[0] and operands[1] further down valid
        // for thumbnail.
        if (args.operands.size() != 2) {
            return usageError(args.command, "an input CUT file and an output PNG are needed");
        }
    }
    if ((args.command == "decode" || args.command == "encode") && args.operands.size() != 1) {
        const std::string second = args.operands.size() == 2 ? args.operands[1] : "";
        const std::string ext = extensionOf(second);
        // Catches "decode A.CUT B.png", where the second name is evidently meant as the output,
        // and suggests -o. With any count but two, second is empty and the general message is
        // used.
        if (!args.hasOutput && (ext == ".png" || ext == ".cut" || ext == ".raw")) {
            return usageError(args.command,
                              "one input file at a time; use -o " + second + " for the output");
        }
        return usageError(args.command, args.operands.empty() ? "no input file given"
                                                              : "one input file at a time");
    }
    if (args.hasOutput || args.command == "thumbnail") {
        // thumbnail names its output as an operand and the other commands with -o, but both go
        // through the same check.
        const std::string output = args.command == "thumbnail" ? args.operands[1] : args.output;
        const std::string problem = outputNameProblem(args.command, output);
        if (!problem.empty()) {
            return usageError(args.command, problem);
        }
    }
    // Exactly these three commands have had their operand count checked above, so operands[0]
    // exists.
    if (args.command == "decode" || args.command == "encode" || args.command == "thumbnail") {
        const std::string hint = inputHint(args.command, args.operands[0]);
        if (!hint.empty()) {
            return usageError(args.command, hint);
        }
    }
    if (args.command == "encode" && args.output == "-") {
        return usageError(args.command, "a CUT file and its palette cannot go to standard output");
    }
    // outputNameProblem() lets an empty name pass, as it has no extension, so it is refused here.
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
            // --clean may stand without --to: the run then converts nothing. With a target it is
            // an addition to the conversion, and a wrong target is refused even beside --clean.
            convert.target = ConvertTarget::cut;
        } else if (args.clean && args.target.empty()) {
            convert.convert = false;
        } else {
            return usageError(args.command, args.target.empty() ? "--to png or --to cut is needed"
                                                                : "--to takes png or cut, not '" +
                                                                      args.target + "'");
        }
        convert.jobs = processorCount();
        // The processor count stands unless --jobs gives a number.
        if (parseNumber(args.jobs, number)) {
            convert.jobs = static_cast<unsigned>(number);
        }
        convert.outputDirectory = args.output;
        convert.force = args.force;
        // A copy, so later changes to decode do not reach it; the palette pointer set further down
        // has to be stored in both.
        convert.decode = decode;
        convert.encode = encode;
        convert.dryRun = args.dryRun;
        convert.skipExisting = args.skipExisting;
        convert.clean = args.clean;
    }

    setOutputSync(!args.noSync);
    // A decode that reads only the image is the one run that makes no
    // workspace, so no thread need stand by to remove one.
    const bool imageOnly =
        args.command == "decode" && args.hasOutput && decodesImageOnly(args.output, decode);
    // Has to come before anything below can start a thread: new threads inherit the blocked
    // signals, while one started earlier could receive a signal itself and bypass the handling
    // thread.
    startInterruptHandling(!imageOnly);
    Reporter reporter(args.verbosity);
    const std::string filterPath = args.filter.empty() ? defaultFilterPath() : args.filter;
    Filter filter;
    if (!openFilter(filterPath, filter, message)) {
        reporter.error(filterPath, message);
        return EXIT_FILE_FAILED;
    }

    // Declared at this level because the options keep only its address, which must stay valid
    // until the command returns.
    PaletteFile givenPalette;
    if (!args.palette.empty()) {
        if (!readGivenPalette(reporter, args.palette, args.rawPalette, givenPalette)) {
            return EXIT_FILE_FAILED;
        }
        decode.palette.given = &givenPalette;
        // convert.decode was copied from decode before the palette was read, so it needs the
        // pointer as well.
        convert.decode.palette.given = &givenPalette;
    }

    bool ok = false;
    if (args.command == "info" || args.command == "check") {
        CheckOptions check;
        check.json = args.json;
        // A null palette makes infoFiles() fall back on each file's own companion palette.
        check.palette = args.palette.empty() ? nullptr : &givenPalette;
        check.verbosity = args.verbosity;
        std::vector<std::string> files;
        // A false result does not stop the run: the files that were found are still handled, and
        // the failure is added to the result afterwards.
        const bool walked = expandFolders(reporter, args.operands, files);
        ok = args.command == "info" ? infoFiles(filter, reporter, files, check)
                                    : checkFiles(files, check);
        // Without this, a folder that could not be read in full would go unnoticed in the exit
        // status when every file found was good.
        ok = ok && walked;
    } else if (args.command == "decode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".png");
        // Either the option or an output name ending in .raw asks for raw indices, so "-o
        // logo.raw" needs no --raw.
        decode.raw = args.raw || endsWithRaw(output);
        ok = decodeFile(filter, reporter, input, output, decode);
    } else if (args.command == "thumbnail") {
        // The size was parsed into a long above; the cast relies on the option's range check to
        // rule out negative values.
        ok = thumbnailFile(filter, reporter, static_cast<uint32_t>(thumbnailSize), args.operands[0],
                           args.operands[1], args.force);
    } else if (args.command == "encode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".CUT");
        ok = encodeFile(filter, reporter, input, output, encode);
    } else {
        std::vector<std::string> listed;
        // The list is read only when --files-from was given, as && stops at the first false. Its
        // paths go to convertPaths() beside the operands, not in place of them.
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

// Both handlers fall through to the flush, so what was printed before a failure is still written
// out and checked.
int main(int argc, char** argv) {
    // Starts as a failure because an exception skips the assignment below: a run that threw exits
    // with 1.
    int status = EXIT_FILE_FAILED;
    // Resources the system refuses end the run with a message, never an
    // abort; the workspaces go as the stack unwinds.
    try {
        status = runCommandLine(argc, argv);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler must stand first. The text is
        // fixed, which avoids building a string when memory is short.
        fprintf(stderr, "cutconv: out of memory\n");
    } catch (const std::exception& problem) {
        fprintf(stderr, "cutconv: %s\n", problem.what());
    }
    // What went to standard output must have got there.
    if (!flushOutput()) {
        fprintf(stderr, "cutconv: standard output: cannot write: %s\n",
                systemMessage(errno).c_str());
        // An earlier failure keeps its own code: 2 stays 2, while a run that was good until now
        // ends with 1.
        return status != 0 ? status : EXIT_FILE_FAILED;
    }
    return status;
}
