// cutconv: converts between CUT images (with their .PAL palette files) and
// PNG, through the CUT filter library, loaded as a host loads it.
#include "commands.h"
#include "convert.h"
#include "filter_host.h"
#include "output_file.h"
#include "reporter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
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
  decode IN.CUT [-o OUT.png]        CUT to indexed PNG (or .raw indices)
  encode IN.png [-o OUT.CUT]        PNG to CUT and its .PAL
  convert PATH... --to png|cut      many files and folders at a time

Options for every command:
  -q, --quiet          errors only
  -v, --verbose        say what is written
      --filter LIB     the filter library (default: libcutflt.so beside
                       cutconv, or $CUTCONV_FILTER)
  -h, --help           help; 'cutconv COMMAND --help' for a command
      --version        the version

Exit status: 0 success, 1 a file failed, 2 wrong usage.
)";

const char* const INFO_HELP = R"(Usage: cutconv info FILE.CUT...
For each file: its size, the palette file the filter will use (and whether it
is there), and whether the filter accepts the file, or why it refuses it.
Exits 1 when any file is refused.
)";

const char* const DECODE_HELP = R"(Usage: cutconv decode IN.CUT [-o OUT] [--raw] [--force]
Writes an indexed 8-bit PNG with the 256 colours the filter attached.
  -o, --output OUT   the output (default: IN with the extension .png);
                     '-' writes to standard output; a name ending in .raw
                     writes the bare 8-bit indices, row after row
      --raw          write bare indices whatever the name
      --force        replace an existing output
Without its .PAL the image gets the kernel's default palette; with a
malformed .PAL, a grey palette. Both are warned about.
)";

const char* const ENCODE_HELP = R"(Usage: cutconv encode IN.png [-o OUT.CUT] [--force]
Writes OUT.CUT and its palette file (OUT.PAL). Accepts indexed PNGs of any
bit depth, greyscale, and colour or grey+alpha images of at most 256
colours, all fully opaque.
  -o, --output OUT   the CUT file (default: IN with the extension .CUT)
      --force        replace existing outputs
)";

const char* const CONVERT_HELP =
    R"(Usage: cutconv convert PATH... --to png|cut [-o DIR] [-j N] [--force]
Converts the files named and, below each folder named, every .cut file (for
--to png) or .png file (for --to cut), letter case ignored. Goes on past
files that fail and exits 1 if any did.
      --to png|cut   the output format
  -o, --output DIR   write the outputs below DIR, keeping the folder layout
                     (default: each beside its input)
  -j, --jobs N       N files at a time (default: the number of processors)
      --force        replace existing outputs
)";

struct Arguments {
    std::string command;
    std::vector<std::string> operands;
    std::string output;
    bool hasOutput = false;
    std::string target;
    std::string jobs;
    std::string filter;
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
            // Short options: -q, -v, -h alone or together; -o and -j take a value.
            const char letter = arg[1];
            const std::string rest = arg.substr(2);
            if (letter == 'o' || letter == 'j') {
                name = letter == 'o' ? "output" : "jobs";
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
                    } else {
                        message = std::string("unknown option '-") + flag + "'";
                        return false;
                    }
                }
                continue;
            }
        }
        const bool takesValue =
            name == "output" || name == "jobs" || name == "to" || name == "filter";
        const bool isFlag = name == "quiet" || name == "verbose" || name == "help" ||
                            name == "version" || name == "force" || name == "raw";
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
        {"force", " decode encode convert "},
        {"raw", " decode "},
        {"to", " convert "},
        {"jobs", " convert "},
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
    return true;
}

bool endsWithRaw(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return ext == ".raw";
}

unsigned processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

} // namespace

int main(int argc, char** argv) {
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
        printf("cutconv %s\n", CUTCONV_VERSION);
        return 0;
    }
    if (args.help || args.command.empty()) {
        const char* help = args.command.empty() ? MAIN_HELP : helpFor(args.command);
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
    if (args.command == "info" && args.operands.empty()) {
        return usageError(args.command, "no file given");
    }
    if ((args.command == "decode" || args.command == "encode") && args.operands.size() != 1) {
        return usageError(args.command, args.operands.empty() ? "no input file given"
                                                              : "one input file at a time");
    }
    if (args.command == "encode" && args.output == "-") {
        return usageError(args.command, "a CUT file and its palette cannot go to standard output");
    }
    if (args.hasOutput && args.output.empty()) {
        return usageError(args.command, "empty output name");
    }
    if (args.command == "convert") {
        if (args.operands.empty()) {
            return usageError(args.command, "no file or folder given");
        }
        if (args.target == "png") {
            convert.target = ConvertTarget::png;
        } else if (args.target == "cut") {
            convert.target = ConvertTarget::cut;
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
    }

    initFileMode();
    Reporter reporter(args.verbosity);
    std::string filterPath = args.filter;
    if (filterPath.empty()) {
        const char* fromEnvironment = getenv("CUTCONV_FILTER");
        filterPath = fromEnvironment && *fromEnvironment ? fromEnvironment : defaultFilterPath();
    }
    Filter filter;
    if (!openFilter(filterPath, filter, message)) {
        reporter.error(filterPath, message);
        return EXIT_FILE_FAILED;
    }

    bool ok = false;
    if (args.command == "info") {
        ok = infoFiles(filter, reporter, args.operands);
    } else if (args.command == "decode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".png");
        ok = decodeFile(filter, reporter, input, output, args.raw || endsWithRaw(output),
                        args.force);
    } else if (args.command == "encode") {
        const std::string& input = args.operands[0];
        const std::string output = args.hasOutput ? args.output : withExtension(input, ".CUT");
        ok = encodeFile(filter, reporter, input, output, args.force);
    } else {
        ok = convertPaths(filter, reporter, args.operands, convert);
    }
    return ok ? 0 : EXIT_FILE_FAILED;
}
