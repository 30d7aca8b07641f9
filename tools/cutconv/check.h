/* SPDX-License-Identifier: MIT */
// A full reading of CUT files and their palette files for archives: every
// record and every packed row read by the format core's checker, each fault
// named with its place, the palette file inspected by the filter's rules.
// Serves `check` and the rows and JSON of `info`.
#pragma once

#include "filter_host.h"
#include "palette_source.h"
#include "reporter.h"

#include "format/cut_check.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct CheckOptions {
    bool json = false;                    // one JSON object per file
    const PaletteFile* palette = nullptr; // --palette: instead of each image's own
    Verbosity verbosity = Verbosity::normal;
};

struct CutReading {
    std::string openError; // set when the file could not be read
    CutFileCheck cut{};
    std::vector<std::string> rowFaults; // every row fault with its place
};

// Reads the whole CUT file at path (the name the kernel's lookup reaches).
// False when it cannot be read (openError set); the reading's faults are in
// cut either way.
bool readCutFile(const std::string& path, CutReading& reading);

// The first fault of a reading with its place: "row 12 at byte 4410: a run
// reaches past the width 320".
std::string cutFaultPlace(const CutFileCheck& cut);

// The palette file's fault for an archive (missing, unreadable, another
// format, cut short), or empty.
std::string paletteFault(const CompanionPalette& companion);

// What the filter does with the palette file, in words, for info.
std::string paletteState(const CompanionPalette& companion);

// One line per file (OK or its first fault); false when any file is faulty.
bool checkFiles(const std::vector<std::string>& files, const CheckOptions& options);

// The palette file an image is read with: the one given, or its own.
CompanionPalette paletteFor(const std::string& file, const CheckOptions& options);

// The JSON of check and info (see the README), shared by both.
using Json = nlohmann::ordered_json;
// The version of the JSON objects of check and info; a change that could
// break a reader of them raises it.
constexpr int JSON_FORMAT_VERSION = 1;
Json orNull(const std::string& text);
Json rowsJson(const CutReading& reading);
Json paletteJson(const CompanionPalette& companion);
// One object on one line of standard output.
void printJson(const Json& object);
