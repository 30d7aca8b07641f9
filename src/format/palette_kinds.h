/* SPDX-License-Identifier: MIT */
// The two other kinds of ".pal" file other programs write, read into colours
// over bytes in memory: JASC-PAL (text) and RIFF PAL. The filter takes
// neither (its own palette file is palette_format.h's); the converter and
// the Python package read them when a palette is given by hand.
#pragma once

#include "format/palette_format.h"

#include <stddef.h>
#include <stdint.h>

enum OtherPaletteFault : uint8_t {
    OTHER_PALETTE_OK = 0,
    OTHER_PALETTE_NO_COUNT,   // JASC: no colour count on its third line
    OTHER_PALETTE_COUNT,      // the count is not 1 to 256
    OTHER_PALETTE_TOO_FEW,    // JASC: fewer colour lines than the count
    OTHER_PALETTE_BAD_LINE,   // JASC: a colour line that is not three numbers 0 to 255
    OTHER_PALETTE_DATA_SHORT, // RIFF: the data chunk is cut short
    OTHER_PALETTE_NO_DATA,    // RIFF: no data chunk
};

struct OtherPaletteReading {
    OtherPaletteFault fault;
    uint32_t count; // the colours the file lists (once read)
    uint32_t held;  // the colours read whole: count when the file has no fault
    uint32_t line;  // JASC: the line at fault, counting from 1
};

// JASC-PAL: "JASC-PAL", a version line, the number of colours, then one
// "red green blue" line a colour (lines end LF or CR LF; the last may have no
// end). The colours read go to colors; the rest keep what they held.
OtherPaletteReading readJascPalette(const uint8_t* bytes, size_t size,
                                    PaletteColor colors[PAL_ENTRY_COUNT]);

// RIFF PAL: "RIFF", a size, "PAL ", then chunks; the "data" chunk holds a
// version word, a count word and four bytes a colour (red, green, blue,
// flags). The colours read go to colors; the rest keep what they held.
OtherPaletteReading readRiffPalette(const uint8_t* bytes, size_t size,
                                    PaletteColor colors[PAL_ENTRY_COUNT]);

// A palette file's bytes read by their kind (paletteFileKind): the filter's
// own by the block rule, JASC and RIFF by theirs; an unknown kind holds no
// colours.
struct PaletteBytesReading {
    PaletteFileKind kind;
    uint32_t colours;          // entries held whole (JASC, RIFF: those listed, when readable)
    uint16_t limit;            // the filter's own: the stated maximum a channel; else 255
    bool withinLimit;          // no channel of any colour above limit
    OtherPaletteReading other; // JASC, RIFF: what their reading found
};

// Reads size bytes of a palette file; its colours go to colors (what the
// file does not hold stays as it was).
PaletteBytesReading readPaletteBytes(const uint8_t* bytes, size_t size,
                                     PaletteColor colors[PAL_ENTRY_COUNT]);
