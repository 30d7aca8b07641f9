/* SPDX-License-Identifier: MIT */
// Batch conversion of files and directory trees, several files at a time.
#pragma once

#include "commands.h"
#include "filter_host.h"
#include "reporter.h"

#include <string>
#include <vector>

enum class ConvertTarget { png, cut };

struct ConvertOptions {
    ConvertTarget target = ConvertTarget::png;
    bool convert = true;         // false: --clean alone
    std::string outputDirectory; // empty: each output beside its input
    unsigned jobs = 1;
    bool force = false;
    DecodeOptions decode;      // for --to png (its force is force)
    EncodeOptions encode;      // for --to cut (its force is force)
    bool dryRun = false;       // list what would be written, write nothing
    bool skipExisting = false; // a file whose outputs all exist is skipped
    bool clean = false;        // first remove workspaces left by killed runs
};

// The files named and every .cut file below the folders named (letter case
// ignored, workspaces not walked into), for check and info. False when an
// entry could not be read (reported).
bool expandFolders(Reporter& reporter, const std::vector<std::string>& paths,
                   std::vector<std::string>& files);

// The paths listed in a file ("-": standard input), one a line, or
// NUL-separated; empty entries are skipped. False with error set when the
// list cannot be read.
bool readPathList(const std::string& listFile, bool nulSeparated, std::vector<std::string>& paths,
                  std::string& error);

// Converts every file named and every matching file below the directories
// named (.cut files to PNG, .png files to CUT, letter case ignored). Files
// whose outputs would collide are refused before any work; every other file
// is tried. False when any file failed or any entry could not be read.
// listed: paths read from a list; below an output directory they keep their
// folders when relative and free of "..".
bool convertPaths(const Filter& filter, Reporter& reporter, const std::vector<std::string>& paths,
                  const std::vector<std::string>& listed, const ConvertOptions& options);
