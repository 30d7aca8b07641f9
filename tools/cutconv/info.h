/* SPDX-License-Identifier: MIT */
// info: what the filter makes of each CUT file, as text or as JSON (one
// object per file, on one line).
#pragma once

#include "check.h"
#include "filter_host.h"
#include "reporter.h"

#include <string>
#include <vector>

// Prints what the filter makes of each file. False when the filter refuses
// any or a row does not unpack.
bool infoFiles(const Filter& filter, Reporter& reporter, const std::vector<std::string>& files,
               const CheckOptions& options);
