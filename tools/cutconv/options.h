/* SPDX-License-Identifier: MIT */
// The command line: one table of options (names, short letters, values and
// their grammar, the commands that take each, their help) drives the parser,
// the checks, the option lists of the help and the completion
// (cutconv --list-options COMMAND).
#pragma once

#include "reporter.h"

#include <stdint.h>
#include <string>
#include <vector>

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
    bool listOptions = false;
    Verbosity verbosity = Verbosity::normal;
    std::vector<std::string> given; // long names of the options given
};

// Parses argv into arguments, each value checked against its option's
// grammar. False with message set on a usage error.
bool parseCommandLine(int argc, char** argv, Arguments& args, std::string& message);

// Whether the command takes every option given, and the options go
// together. False with message set otherwise.
bool checkOptions(const Arguments& args, std::string& message);

// A number with an optional K, M or G (powers of 1024), above 0; false when
// text is none.
bool parseAmount(const std::string& text, uint64_t& amount);

// A plain number (digits only) from the table's range of its option; false
// when text is none.
bool parseNumber(const std::string& text, long& value);

// The help lines of the options command takes ("" for the options of every
// command), grouped under their headings.
std::string optionHelp(const std::string& command);

// Every spelling of the options command takes, one a line, for the
// completion.
std::string optionList(const std::string& command);
