// Batch conversion of files and directory trees, several files at a time.
#pragma once

#include "filter_host.h"
#include "reporter.h"

#include <string>
#include <vector>

enum class ConvertTarget { png, cut };

struct ConvertOptions {
    ConvertTarget target = ConvertTarget::png;
    std::string outputDirectory; // empty: each output beside its input
    unsigned jobs = 1;
    bool force = false;
};

// Converts every file named and every matching file below the directories
// named (.cut files to PNG, .png files to CUT, letter case ignored). Goes on
// past failures; false when any file failed.
bool convertPaths(const Filter& filter, Reporter& reporter, const std::vector<std::string>& paths,
                  const ConvertOptions& options);
