/* SPDX-License-Identifier: MIT */
// The work of each command on one file. Each reports its own errors and
// warnings and returns false when the file failed.
#pragma once

#include "filter_host.h"
#include "memory_budget.h"
#include "palette_source.h"
#include "png_read.h"
#include "png_write.h"
#include "reporter.h"

#include <string>
#include <vector>

class GroupCommit;

// A batch's: the job's outputs are handed to commit, which puts them in place
// and settles the job (decodeFile and encodeFile then return true once they
// are handed over).
struct BatchJob {
    GroupCommit* commit = nullptr;
    size_t job = 0;
};

// The output name a file gets by default: the extension replaced by ext.
std::string withExtension(const std::string& path, const char* ext);

struct DecodeOptions {
    bool raw = false; // the bare indices instead of a PNG
    bool force = false;
    PaletteOptions palette;
    bool salvage = false;             // keep the rows before a damaged one, fill the rest
    uint8_t fill = 0;                 // the index the salvage fills with
    int pngLevel = PNG_LEVEL_DEFAULT; // PNG compression, see png_write.h
    MemoryBudget* budget = nullptr;   // shared with the PNG writer's whole images
    bool preserveTimes = false;       // the output gets the input's modification time
    BatchJob batch;
};

// Whether a decode to output reads only the image, through its descriptor:
// raw indices on standard output take no colours and make no file, so they
// need no workspace and no palette file beside the image.
inline bool decodesImageOnly(const std::string& output, const DecodeOptions& options) {
    return options.raw && output == "-";
}

// CUT to PNG ("-" for standard output). A salvaged image is written and still
// reported as a failure.
bool decodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, const DecodeOptions& options);

struct EncodeOptions {
    bool force = false;
    // The rows exactly as the filter's save writes them ("... 00 00" after a
    // final run); otherwise such rows are closed by the single byte.
    bool toolkitBytes = false;
    ImageLimits limits;         // what the PNG may take in memory
    bool preserveTimes = false; // the outputs get the input's modification time
    // The palette output may exist already: it is kept when it holds exactly
    // the palette this conversion writes (a pair a killed run left half made).
    bool completeHalfPair = false;
    BatchJob batch;
};

// PNG to CUT and its palette file.
bool encodeFile(const Filter& filter, Reporter& reporter, const std::string& input,
                const std::string& output, const EncodeOptions& options);

// Why output would replace input or the input's palette file (letter case
// ignored, as the lookup ignores it, or another name of the same file); empty
// when it would not. Every command that writes asks this before any work.
std::string replacesInput(const std::string& output, const std::string& input,
                          const std::string& inputPalette);

// Why encoding to output cannot even start: its palette path is beyond the
// filter, or it coincides with the output or with input. Empty when it can.
std::string encodeOutputProblem(const std::string& input, const std::string& output);

// Thumbnails are at most 1024 pixels wide in the freedesktop cache; allow
// more, within an output buffer of at most 48 MiB.
constexpr uint32_t MAX_THUMBNAIL_SIZE = 4096;

// An RGB PNG of the CUT image input in the colours decode gives it, scaled
// down to fit size x size pixels with its proportions kept.
bool thumbnailFile(const Filter& filter, Reporter& reporter, uint32_t size,
                   const std::string& input, const std::string& output, bool force);
