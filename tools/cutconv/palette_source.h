/* SPDX-License-Identifier: MIT */
// The colours a decoded image gets: the companion palette file read by the
// filter's rules and inspected for what the filter does not say (a file cut
// short, a directory, an unreadable file, a palette of another format, a
// header that states a maximum below 255), a palette file named by the user,
// and the palettes used when there is none.
#pragma once

#include "filter/platform.h"
#include "format/messages.h"
#include "format/palette_format.h"

#include <array>
#include <stdint.h>
#include <string>
#include <vector>

enum class PaletteFormat {
    none,    // nothing was read
    cut,     // "AH" header: the filter's own palette file
    jasc,    // JASC-PAL text
    riff,    // RIFF PAL
    unknown, // none of these
};

const char* paletteFormatName(PaletteFormat format);

// One palette file as read.
struct PaletteFile {
    std::string path;      // the name read
    std::string openError; // set when it could not be read: "is a directory", ...
    PaletteFormat format = PaletteFormat::none;
    uint64_t size = 0;       // bytes in the file
    int colours = 0;         // entries the file holds whole (JASC, RIFF: entries it lists)
    uint16_t limit = 255;    // a CUT palette's stated maximum per channel
    bool withinLimit = true; // every channel of every entry at most limit
    std::string problem;     // a JASC or RIFF file that cannot be read as one: why
    std::array<PaletteColor, PAL_ENTRY_COUNT> colors{}; // what is not held is black
};

// Reads the palette file at path (regular files only, never blocking).
// False when it cannot be read, with openError set.
bool readPaletteAt(const std::string& path, PaletteFile& file);
// The same from fd, a file open for reading, named path in messages.
bool readPaletteFrom(int fd, const std::string& path, PaletteFile& file);

// True when a CUT palette file's colours are to be scaled from 0..limit to
// 0..255: a stated maximum from 1 to 254 that every entry keeps to.
bool scalesColours(const PaletteFile& file);

// What the filter finds for an image's palette file, and that file as read.
enum class CompanionState {
    tooLong,    // the palette path is beyond the filter: the kernel's default palette
    missing,    // no such file: the kernel's default palette
    unreadable, // there, but cannot be opened for reading: the kernel's default palette
    read,       // read: see file.format
};

struct CompanionPalette {
    CompanionState state = CompanionState::missing;
    std::string expectedPath; // the palette path the filter derives (empty when too long)
    PaletteFile file;         // file.path: the name the filter's lookup reaches
    bool given = false;       // named by --palette rather than the image's own
};

// The palette file named by --palette, in place of an image's own.
CompanionPalette givenPalette(const PaletteFile& file);

CompanionPalette inspectCompanionPalette(const std::string& imagePath);

class FileDescriptor;
// The same, keeping the palette file it read open in file (when it read one),
// so that the filter can be handed that very file.
CompanionPalette openCompanionPalette(const std::string& imagePath, FileDescriptor& file);

// True when the filter attaches the file's colours (its header test passes);
// the other states give the kernel's default palette or none.
bool filterUsesFile(const CompanionPalette& companion);

// The palette used when the image has no usable palette file.
enum class NoPalette {
    filterDefault, // what the filter does: the kernel's default palette when the
                   // file is missing, a grey ramp when it is malformed
    kernelDefault, // the kernel's default palette
    grey,          // index i is grey level i
    mono,          // index 0 black, every other index white
};

const char* noPaletteName(NoPalette choice);

struct PaletteOptions {
    const PaletteFile* given = nullptr; // --palette, read once up front
    NoPalette noPalette = NoPalette::filterDefault;
    bool rawPalette = false; // keep a CUT palette's bytes whatever its stated maximum
};

// How a decode colours its image: with the palette the filter attaches
// (scaled from 0..scaleFrom when below 255) or with fixed colours.
struct ColourPlan {
    bool useAttached = true;
    uint16_t scaleFrom = 255;
    std::array<PaletteEntry, 256> fixed{};
    std::vector<std::string> warnings; // about the image's colours, said once it is written
};

// companion: the image's own palette file as inspected (unused with --palette).
ColourPlan planColours(const PaletteOptions& options, const CompanionPalette& companion);

// The 256 colours of the output: the plan applied to what the filter
// attached (null: a grey ramp, and a warning added to plan).
void finalColours(ColourPlan& plan, FltPaletteHandle attached, PaletteEntry out[256]);

// The file as the format core's messages read it; its strings are the
// file's, valid while it lives.
CutPaletteReading paletteReading(const PaletteFile& file);
CutPaletteReading paletteReading(const CompanionPalette& companion);

// The warning for a palette file that holds fewer than 256 whole colours, or
// empty.
std::string shortPaletteWarning(const PaletteFile& file);

// The note for a CUT palette whose colours are scaled, or kept as they stand
// (raw), or empty.
std::string scalingNote(const PaletteFile& file, bool raw);
