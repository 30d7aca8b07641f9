// The work of each command on one file. Each reports its own errors and
// warnings and returns false when the file failed.
#pragma once

#include "filter_host.h"
#include "reporter.h"

#include <string>
#include <vector>

// The output name a file gets by default: the extension replaced by ext.
std::string withExtension(const std::string& path, const char* ext);

// Prints what the filter makes of each CUT file. False when any failed.
bool infoFiles(const Filter& filter, Reporter& reporter, const std::vector<std::string>& files);

// CUT to PNG ("-" for standard output); raw writes the bare indices instead.
bool decodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, bool raw, bool force);

// PNG to CUT and its palette file.
bool encodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, bool force);
