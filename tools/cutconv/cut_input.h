/* SPDX-License-Identifier: MIT */
// A CUT file and its companion palette file, each opened once: what the
// converter learns of them (the header, the palette) and what the filter
// reads are the same two files, whatever happens to their names meanwhile.
#pragma once

#include "filter_host.h"
#include "input_file.h"
#include "output_file.h"
#include "palette_source.h"

#include <stdint.h>
#include <string>

struct CutInput {
    FileDescriptor image;
    FileDescriptor palette; // open when the companion palette was read
    uint32_t width = 0;     // the header's, unchecked (0 when it is cut short):
    uint32_t height = 0;    // the load tests them and refuses the file first
    CompanionPalette companion;
};

// Opens input (a regular file) and, unless withPalette is false, its
// companion palette. False with error set, not naming input, when input
// cannot be opened.
bool openCutInput(const std::string& input, CutInput& in, std::string& error,
                  bool withPalette = true);

// Puts the pair into workspace under the names the filter derives from one
// another; filterPath receives the image's path to load.
bool handToFilter(Workspace& workspace, const CutInput& in, std::string& filterPath,
                  std::string& error);

// The path by which the filter loads the image alone: its open descriptor,
// beside which the filter finds no palette file. For a load whose colours
// are not kept (raw indices), which then needs no workspace.
std::string imageOnlyPath(const CutInput& in);

// What a load that did not end in FLT_OK failed at, in words, with the
// kernel's reason when it has one.
std::string loadFailure(int32_t status, uint32_t rowsDelivered);
