// SPDX-License-Identifier: MIT
#include "options.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns the command line into an Arguments record, checks it and prints the option help, all from
// the one OPTIONS table. parseCommandLine finds the row for each option, stores its value or sets
// its flag, and notes its long name in args.given. Whether the command takes the option is left
// open there, since the command may come later in the line; checkOptions settles that afterwards
// from args.given and then tests the combinations. Both return false with message set on failure.
// optionHelp and optionList read the same table, so a row with help text reaches parser, help and
// list together.
enum class Takes { nothing, text, number, amount };

// Rows are filled by position, so the order of the fields is part of the table's format. A row
// that takes a value must set text, because store writes through that pointer without testing it.
struct Option {
    const char* name;     // the long name
    char letter;          // the short form, or 0
    Takes takes;          // its value
    // The spaces at both ends matter: takesOption searches for the command with a space on each
    // side.
    const char* commands; // " decode encode ": the commands that take it; "": every one
    std::string Arguments::*text = nullptr; // where a value goes
    bool Arguments::*flag = nullptr;        // where a flag goes
    const char* value = nullptr;            // the value's name in the help
    // Both ends are allowed values. Only number rows are checked against them; amount rows leave
    // them at 0.
    long min = 0;                           // a number's range
    long max = 0;
    const char* group = nullptr; // its heading in the help
    const char* help = "";       // lines of at most 55 columns, '\n' between
};

using A = Arguments;
constexpr Takes NOTHING = Takes::nothing;
constexpr Takes TEXT = Takes::text;
constexpr Takes NUMBER = Takes::number;
constexpr Takes AMOUNT = Takes::amount;
constexpr const char* COLOURS = "Colours:";
constexpr const char* DAMAGE = "Damaged files:";

// Every option, in the order the help lists them. An option listed again
// for some commands gives those commands its own help line; the parser takes
// the first row of a name.
const Option OPTIONS[] = {
    {"quiet", 'q', NOTHING, "", nullptr, nullptr, nullptr, 0, 0, nullptr, "errors only"},
    {"verbose", 'v', NOTHING, "", nullptr, nullptr, nullptr, 0, 0, nullptr, "say what is written"},
    {"filter", 0, TEXT, "", &A::filter, nullptr, "LIB", 0, 0, nullptr,
     "the filter library (default: $CUTCONV_FILTER, or\nthe installed libcutflt.so)"},
    {"help", 'h', NOTHING, "", nullptr, &A::help, nullptr, 0, 0, nullptr,
     "help; 'cutconv COMMAND --help' for a command"},
    {"version", 0, NOTHING, "", nullptr, &A::version, nullptr, 0, 0, nullptr, "the version"},
    {"list-options", 0, NOTHING, "", nullptr, &A::listOptions}, // the completion's; no help

    {"quiet", 'q', NOTHING, " check ", nullptr, nullptr, nullptr, 0, 0, nullptr,
     "print only the faulty files"},
    {"verbose", 'v', NOTHING, " check ", nullptr, nullptr, nullptr, 0, 0, nullptr,
     "also a line for every row that does not unpack"},
    {"json", 0, NOTHING, " info check ", nullptr, &A::json, nullptr, 0, 0, nullptr,
     "one JSON object per file, on one line (see the README)"},
    {"palette", 0, TEXT, " info ", &A::palette, nullptr, "FILE", 0, 0, nullptr,
     "describe FILE as the palette instead of each image's own"},
    {"palette", 0, TEXT, " check ", &A::palette, nullptr, "FILE", 0, 0, nullptr,
     "check the images against FILE instead of their own"},

    {"to", 0, TEXT, " convert ", &A::target, nullptr, "png|cut", 0, 0, nullptr,
     "the output format"},
    {"size", 's', NUMBER, " thumbnail ", &A::size, nullptr, "SIZE", 1, 4096, nullptr,
     "the largest width and height, 1 to 4096"},
    {"output", 'o', TEXT, " decode ", &A::output, nullptr, "OUT", 0, 0, nullptr,
     "the output (default: IN with the extension .png);\n'-' writes to standard output; a name "
     "ending in .raw\nwrites the bare 8-bit indices, row after row"},
    {"output", 'o', TEXT, " encode ", &A::output, nullptr, "OUT", 0, 0, nullptr,
     "the CUT file (default: IN with the extension .CUT)"},
    {"output", 'o', TEXT, " convert ", &A::output, nullptr, "DIR", 0, 0, nullptr,
     "write the outputs below DIR, keeping the folder layout\n(default: each beside its input)"},
    {"jobs", 'j', NUMBER, " convert ", &A::jobs, nullptr, "N", 1, 1024, nullptr,
     "N files at a time, 1 to 1024 (default: the number of\nprocessors, fewer when the "
     "process's limits allow fewer)"},
    {"raw", 0, NOTHING, " decode ", nullptr, &A::raw, nullptr, 0, 0, nullptr,
     "write bare indices whatever the name"},
    {"level", 0, NUMBER, " decode convert ", &A::level, nullptr, "N", 0, 12, nullptr,
     "PNG compression, 0 (none) to 12 (smallest, slowest);\ndefault 7"},
    {"force", 0, NOTHING, " decode encode convert thumbnail ", nullptr, &A::force, nullptr, 0, 0,
     nullptr,
     "replace existing outputs, regular files only (a\ndevice, FIFO, link or folder is never "
     "replaced);\na pair is replaced whole or not at all"},
    {"no-sync", 0, NOTHING, " decode encode convert thumbnail ", nullptr, &A::noSync, nullptr, 0, 0,
     nullptr,
     "no fsync of the outputs and their folder (faster on\nmany small files, less "
     "safe on a power failure)"},
    {"preserve-times", 0, NOTHING, " decode encode convert ", nullptr, &A::preserveTimes, nullptr,
     0, 0, nullptr, "give each output its input's modification time"},
    {"files-from", 0, TEXT, " convert ", &A::filesFrom, nullptr, "LIST", 0, 0, nullptr,
     "also the paths listed in LIST, one a line ('-':\nstandard input); below DIR a listed path "
     "keeps its\nfolders when it is relative and has no '..'"},
    {"null", '0', NOTHING, " convert ", nullptr, &A::nulSeparated, nullptr, 0, 0, nullptr,
     "the list is NUL-separated, as find -print0 writes it"},
    {"dry-run", 0, NOTHING, " convert ", nullptr, &A::dryRun, nullptr, 0, 0, nullptr,
     "list what would be written and write nothing"},
    {"skip-existing", 0, NOTHING, " convert ", nullptr, &A::skipExisting, nullptr, 0, 0, nullptr,
     "leave alone a file whose outputs all exist (to finish\nan interrupted run); counted apart; "
     "a palette file left\nwithout its image is finished when it is this one's"},
    {"clean", 0, NOTHING, " convert ", nullptr, &A::clean, nullptr, 0, 0, nullptr,
     "remove the temporary folders (.cutconv-XXXXXX) that\nkilled runs left below PATH and DIR, "
     "those proven the\nconverter's; with --dry-run only list them; without\n--to, only that"},
    {"toolkit-bytes", 0, NOTHING, " encode convert ", nullptr, &A::toolkitBytes, nullptr, 0, 0,
     nullptr,
     "the rows byte for byte as the filter's own save writes\nthem (such rows end ... 8n v 00 "
     "00)"},
    {"max-pixels", 0, AMOUNT, " encode convert ", &A::maxPixels, nullptr, "N", 0, 0, nullptr,
     "refuse a larger image before reading it (default\n268435456, that is 16384 x 16384; K, M "
     "or G)"},
    {"max-memory", 0, AMOUNT, " encode convert ", &A::maxMemory, nullptr, "N", 0, 0, nullptr,
     "memory the images being converted may take together,\nin bytes, or with K, M or G "
     "(default: half the\nmachine's memory); -j never takes more"},

    {"palette", 0, TEXT, " decode convert ", &A::palette, nullptr, "FILE", 0, 0, COLOURS,
     "colour with FILE (a CUT, JASC-PAL or RIFF palette)\ninstead of the image's own .PAL"},
    {"no-palette", 0, TEXT, " decode convert ", &A::noPalette, nullptr, "grey|mono|default", 0, 0,
     COLOURS,
     "the palette for an image without a usable palette\nfile: a grey ramp, black and white "
     "(index 0 black,\nthe rest white: line art), or the kernel's default\npalette. Without it "
     "the filter's choice stands: the\ndefault palette for a missing file, grey for a\nmalformed "
     "one. A warning names the one used."},
    {"raw-palette", 0, NOTHING, " decode convert ", nullptr, &A::rawPalette, nullptr, 0, 0, COLOURS,
     "a CUT palette whose header states a maximum below 255\n(63: 6-bit VGA colours) is scaled "
     "to 0..255 when every\ncolour keeps to it; this keeps the bytes as they stand"},
    {"salvage", 0, NOTHING, " decode convert ", nullptr, &A::salvage, nullptr, 0, 0, DAMAGE,
     "keep the rows before the first bad row, fill the rest\nand write the image; still exits 1"},
    {"fill", 0, NUMBER, " decode convert ", &A::fill, nullptr, "N", 0, 255, DAMAGE,
     "the index the salvage fills with, 0 to 255 (default 0)"},
};

// Returns the first row of that name, which may be one for another command: "palette" gives the
// info row even under decode. Rows that share a name must therefore agree in letter, kind of
// value, range and target member; only their commands, heading and help may differ.
const Option* findByName(const std::string& name) {
    for (const Option& option : OPTIONS) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// Letter 0 marks a row without a short form and is skipped. The digit '0' of --null is an ordinary
// letter here. As with names, the first row wins.
const Option* findByLetter(char letter) {
    for (const Option& option : OPTIONS) {
        if (option.letter != 0 && option.letter == letter) {
            return &option;
        }
    }
    return nullptr;
}

// The padded search matches whole words: "convert" is found in " decode convert ", "con" is not.
// An empty command becomes two spaces, which no row contains, so only the rows for every command
// match.
bool takesOption(const Option& option, const std::string& command) {
    return option.commands[0] == '\0' || strstr(option.commands, (" " + command + " ").c_str());
}

// Whether any row of name serves command.
bool commandTakes(const std::string& name, const std::string& command) {
    // The search goes on past rows of the same name that serve other commands. For "palette" under
    // decode, the info and check rows fail and the row under "Colours:" answers.
    for (const Option& option : OPTIONS) {
        if (name == option.name && takesOption(option, command)) {
            return true;
        }
    }
    return false;
}

// The one number grammar: digits only (no sign, no space), at most nine.
bool readDigits(const std::string& text, long& value) {
    // Nine digits reach 999999999 at most, which fits even a 32-bit long, so strtol below cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    value = strtol(text.c_str(), nullptr, 10);
    return true;
}

// The value of option, checked against its grammar; false with message set.
bool store(const Option& option, const std::string& value, Arguments& args, std::string& message) {
    // Messages use the long name even when the short form was typed: "-s 0" is reported as --size.
    const std::string name = std::string("--") + option.name;
    if (option.takes == Takes::number) {
        long number = 0;
        // readDigits comes first, so the range test sees a number only when one was read. For
        // --level, 13 fails the range 0 to 12, while -1 already fails on its sign.
        if (!readDigits(value, number) || number < option.min || number > option.max) {
            message = name + " takes a number from " + std::to_string(option.min) + " to " +
                      std::to_string(option.max) + ", not '" + value + "'";
            return false;
        }
    }
    uint64_t amount = 0;
    if (option.takes == Takes::amount && !parseAmount(value, amount)) {
        message =
            name + " takes a whole number above 0, with K, M or G at most, not '" + value + "'";
        return false;
    }
    // The text itself is stored, and the number parsed above serves only as a check, so whoever
    // needs the number has to parse it again. A repeated option overwrites the earlier value.
    args.*(option.text) = value;
    return true;
}

void setFlag(const Option& option, Arguments& args) {
    if (option.flag) {
        args.*(option.flag) = true;
    } else if (strcmp(option.name, "quiet") == 0) {
        args.verbosity = Verbosity::quiet; // the last of -q and -v wins
    } else if (strcmp(option.name, "verbose") == 0) {
        args.verbosity = Verbosity::verbose;
    }
}

// Options that go only with others.
bool checkCombinations(const Arguments& args, std::string& message) {
    // The table lists these options for convert as a whole, but some suit only one target, which a
    // row cannot express. "convert --to cut --fill 3" passes the table and is refused here. With
    // no target given, neither format test applies.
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
    // Stands outside the convert block because decode takes both options too.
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

} // namespace

// Reads a positive whole number with an optional K, M or G in either case, as powers of 1024: "4K"
// gives 4096. On failure amount keeps its old value.
bool parseAmount(const std::string& text, uint64_t& amount) {
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success; a leftover error would
    // make a good number fail.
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
    // Steps over one suffix letter only, so "4KB" still has its B left and is refused below.
    if (shift) {
        ++end;
    }
    // The bound is tested before shifting, so no high bits are lost. With G the largest value is
    // 17179869183; one more would be 2^64 bytes.
    if (errno != 0 || *end != '\0' || value == 0 || value > (UINT64_MAX >> shift)) {
        return false;
    }
    amount = static_cast<uint64_t>(value) << shift;
    return true;
}

// Offers the digit grammar outside this file. It applies no range, and value is left alone when
// the text is refused.
bool parseNumber(const std::string& text, long& value) {
    return readDigits(text, value);
}

bool parseCommandLine(int argc, char** argv, Arguments& args, std::string& message) {
    bool operandsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" counts as an operand, not an option. The first word of this kind becomes the
        // command and later ones its operands, so options may stand before, between or after them.
        if (operandsOnly || arg == "-" || arg.empty() || arg[0] != '-') {
            if (args.command.empty()) {
                args.command = arg;
            } else {
                args.operands.push_back(arg);
            }
            continue;
        }
        // Only the first "--" is dropped; a later one meets operandsOnly above and is kept as an
        // operand.
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        const Option* option = nullptr;
        std::string value;
        bool hasValue = false;
        if (arg.starts_with("--")) {
            std::string name = arg.substr(2);
            // Splits at the first '=', so the value may hold more of them: "--output=a=b" gives
            // "a=b". "--output=" counts as having a value, an empty one.
            const size_t equals = name.find('=');
            if (equals != std::string::npos) {
                value = name.substr(equals + 1);
                name.resize(equals);
                hasValue = true;
            }
            option = findByName(name);
        } else {
            // Short options: flags alone or together (-qv); one that takes a
            // value takes the rest of the word or the next (-j4, -j 4).
            option = findByLetter(arg[1]);
            // The first letter decides how the word is read. "-j4" has the value "4", and a bare
            // "-j" leaves hasValue false so that the next word is fetched below.
            if (option && option->takes != Takes::nothing) {
                value = arg.substr(2);
                hasValue = !value.empty();
            } else {
                // Starts again at the first letter, which also catches an unknown one. A letter
                // that takes a value cannot follow flags: "-qj4" stops at j. Flags before the
                // failing letter are already set, so args is partly filled when false comes back.
                for (size_t k = 1; k < arg.size(); ++k) {
                    const Option* flag = findByLetter(arg[k]);
                    if (!flag || flag->takes != Takes::nothing) {
                        message = std::string("unknown option '-") + arg[k] + "'";
                        return false;
                    }
                    setFlag(*flag, args);
                    // The long name is noted, as for long options, because checkOptions looks rows
                    // up by name.
                    args.given.push_back(flag->name);
                }
                continue;
            }
        }
        if (!option) {
            message = "unknown option '" + arg + "'";
            return false;
        }
        // Reached only by long options, since short flags were dealt with above. Even "--quiet="
        // is refused, because its empty value counts as one.
        if (option->takes == Takes::nothing && hasValue) {
            message = std::string("option '--") + option->name + "' takes no value";
            return false;
        }
        if (option->takes != Takes::nothing && !hasValue) {
            if (i + 1 >= argc) {
                message = "option '" + arg + "' needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so "-o -" stores "-", and "--fill -1"
            // fails as a bad number rather than as an unknown option.
            value = argv[++i];
        }
        args.given.push_back(option->name);
        if (option->takes == Takes::nothing) {
            setFlag(*option, args);
        } else if (!store(*option, value, args, message)) {
            return false;
        }
        // Noted separately from the text, so it is set even for "--output=" with its empty value.
        if (option->text == &Arguments::output) {
            args.hasOutput = true;
        }
    }
    return true;
}

// Needs the args that parseCommandLine has filled. "--level 5 encode" parses well and is refused
// here, as no row of "level" names encode. The first option that does not fit ends the check.
bool checkOptions(const Arguments& args, std::string& message) {
    for (const std::string& name : args.given) {
        if (!commandTakes(name, args.command)) {
            message = "the " + args.command + " command takes no option '--" + name + "'";
            return false;
        }
    }
    return checkCombinations(args, message);
}

// An empty command gives the rows that serve every command; a named one gives only the rows that
// name it, so the two lists never share a row. Under check, quiet therefore appears with its own
// wording and not the general one.
std::string optionHelp(const std::string& command) {
    std::string text;
    const char* group = nullptr;
    for (const Option& option : OPTIONS) {
        const bool listed = *option.help && (command.empty() ? option.commands[0] == '\0'
                                                             : option.commands[0] != '\0' &&
                                                                   takesOption(option, command));
        if (!listed) {
            continue;
        }
        // The heading is printed when the group changes from the last listed row, so rows of one
        // group must stay together in the table. This compares pointers, not text: rows must use
        // the shared constants such as COLOURS.
        if (option.group && option.group != group) {
            text += std::string(option.group) + "\n";
        }
        group = option.group;
        // Both forms are six characters wide, which lines up the long names.
        std::string line = option.letter ? std::string("  -") + option.letter + ", " : "      ";
        line +=
            std::string("--") + option.name + (option.value ? std::string(" ") + option.value : "");
        const size_t column = command.empty() ? 23 : 21;
        // A line that just reaches the column also breaks, as the help would otherwise touch the
        // name. "--skip-existing" with its indent is 21 wide, so under a command its help starts
        // on the next line.
        if (line.size() < column) {
            line.append(column - line.size(), ' ');
        } else {
            // (Appended in two steps: gcc 12 at -O3 reports "\n" + a string
            // as an overlapping copy.)
            line += '\n';
            line.append(column, ' ');
        }
        // Each line break within the help is followed by the same indent, so continuation lines
        // sit under the first.
        for (const char* c = option.help; *c; ++c) {
            line += *c;
            if (*c == '\n') {
                line.append(column, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

// Lists the options a command accepts, one form per line with the short one first: "-q", then
// "--quiet". Unlike optionHelp it includes the rows for every command.
std::string optionList(const std::string& command) {
    std::string text;
    std::vector<std::string> seen;
    for (const Option& option : OPTIONS) {
        // A row without help text stays out of the list, which is how --list-options hides itself.
        if (!takesOption(option, command) || !*option.help) {
            continue;
        }
        const std::string name = std::string("--") + option.name;
        bool listed = false;
        for (const std::string& done : seen) {
            listed = listed || done == name;
        }
        if (listed) {
            // Two rows of one name can both serve a command, as "quiet" does for check through its
            // general and its own row; only the first is printed.
            continue;
        }
        seen.push_back(name);
        if (option.letter) {
            text += std::string("-") + option.letter + "\n";
        }
        text += name + "\n";
    }
    return text;
}
