/* SPDX-License-Identifier: MIT */
// What every host tells the user about a CUT file, its palette file and a PNG
// it is asked to encode: the check lines, the palette warnings and the PNG
// input rules, in one place. The converter prints these sentences, the web
// page shows them (through the wasm module), the Python package raises them.
//
// Pure like the rest of the format core: every text is written into the
// caller's buffer. Each writer returns the length of the whole text (without
// its NUL), as snprintf does, and writes at most capacity - 1 bytes and a
// NUL (nothing when capacity is 0); a return of capacity or more means the
// text was cut short.
#pragma once

#include "format/cut_check.h"
#include "format/palette_format.h"
#include "format/palette_kinds.h"

#include <stddef.h>
#include <stdint.h>

// ---- The check of a CUT file --------------------------------------------

// The fault in words, going on with the width where they name it: "a run
// reaches past the width 320".
size_t cutFaultWords(CutFault fault, uint16_t width, char* out, size_t capacity);

// A row fault with its place: "row 12 at byte 4410: a run reaches past the
// width 320".
size_t cutRowFaultText(uint32_t row, uint64_t offset, CutFault fault, uint16_t width, char* out,
                       size_t capacity);

// The first fault of a check with its place (a header fault has none), or
// the empty text for a file without fault.
size_t cutFaultPlace(const CutFileCheck& check, char* out, size_t capacity);

// ---- The palette file ---------------------------------------------------

// What the filter finds for an image's palette file.
enum CutPaletteState : uint8_t {
    CUT_PALETTE_TOO_LONG = 0, // the palette path is beyond the filter: the kernel's default
    CUT_PALETTE_MISSING,      // no such file: the kernel's default palette
    CUT_PALETTE_UNREADABLE,   // there, but cannot be read: the kernel's default palette
    CUT_PALETTE_READ,         // read: see kind
};

// A palette file as a host read it. Strings are NUL-terminated, never null
// (empty when there is nothing to say).
struct CutPaletteReading {
    CutPaletteState state;
    PaletteFileKind kind;     // when read
    bool given;               // named by the user instead of being the image's own
    bool withinLimit;         // a CUT palette: every channel at most limit
    bool scaled;              // a CUT palette: decode scales its colours up from limit
    uint16_t limit;           // a CUT palette's stated maximum per channel (else 255)
    uint32_t colours;         // entries held whole (JASC, RIFF: entries listed)
    uint64_t size;            // bytes in the file
    const char* expectedPath; // the palette path the filter derives (empty when too long)
    const char* path;         // the name the lookup reached (empty when missing)
    const char* openError;    // unreadable: why ("is a directory", "cannot be read: ...")
    const char* problem;      // a file of no known kind, or one that cannot be read as its
                              // kind: why (see cutUnknownPaletteProblem)
};

// The palette used when an image has none of its own.
enum CutFallbackPalette : uint8_t {
    CUT_FALLBACK_KERNEL_DEFAULT = 0, // the kernel's default palette
    CUT_FALLBACK_GREY,               // index i is grey level i
    CUT_FALLBACK_MONO,               // index 0 black, every other index white
};

// Why a JASC or RIFF file cannot be read as its kind, in words ("lists 300
// colours, not 1 to 256"), or the empty text.
size_t otherPaletteProblem(const OtherPaletteReading& reading, char* out, size_t capacity);

// Why size bytes read as a palette file give no colours of their kind: a
// JASC or RIFF file's fault, or no known kind at all; the empty text for a
// file that reads.
size_t paletteBytesProblem(const PaletteBytesReading& reading, uint64_t size, char* out,
                           size_t capacity);

// The kind's name as the messages use it: "CUT", "JASC", "RIFF", "unknown".
const char* paletteKindName(PaletteFileKind kind);

// The fallback's name: "the kernel's default palette", "a greyscale palette",
// "a black and white palette".
const char* cutFallbackName(CutFallbackPalette fallback);

// Why a file of size bytes is no palette of a known kind.
const char* cutUnknownPaletteProblem(uint64_t size);

// True when the filter attaches the file's colours.
bool cutPaletteUsed(const CutPaletteReading& palette);

// What the filter's load leaves an image with when it does not attach the
// file's colours: the kernel's default palette when there was no file to
// read, none (shown as greys) when the file read is not a CUT palette.
CutFallbackPalette cutFilterFallback(const CutPaletteReading& palette);

// The palette file's fault for an archive (missing, unreadable, another
// kind, cut short), or the empty text: "palette a.pal: missing".
size_t cutPaletteFault(const CutPaletteReading& palette, char* out, size_t capacity);

// What the filter does with the palette file, for the description of an
// image: "found as A.PAL, maximum 63: decode scales the colours to 0..255".
// optionPrefix goes before the converter's option names ("" in the
// converter itself, "cutconv " elsewhere).
size_t cutPaletteState(const CutPaletteReading& palette, const char* optionPrefix, char* out,
                       size_t capacity);

// The warning for a CUT palette that holds fewer than 256 whole colours, or
// the empty text.
size_t cutShortPaletteWarning(const CutPaletteReading& palette, char* out, size_t capacity);

// The note for a CUT palette whose stated maximum is below 255: colours
// scaled, or kept as they stand (raw, or some colours above it); else the
// empty text.
size_t cutPaletteScalingNote(const CutPaletteReading& palette, bool raw, const char* optionPrefix,
                             char* out, size_t capacity);

// The warning for an image decoded without its own palette's colours: why,
// and which palette was used instead.
size_t cutNoPaletteWarning(const CutPaletteReading& palette, CutFallbackPalette used,
                           const char* optionPrefix, char* out, size_t capacity);

// The one line a check gives for a file it could read (after "FILE: "): its
// first fault ("... (3 bad rows)"), else its palette file's fault, else
// "OK: " and what it holds.
size_t cutCheckLine(const CutFileCheck& check, const CutPaletteReading& palette, char* out,
                    size_t capacity);

// ---- A load through the filter -------------------------------------------

// The error for a load through the filter that ended with status (not
// FLT_OK) after rows whole rows: "row 5: a row record is empty, cut short or
// does not unpack (status -7)". openReason: the system's reason a
// FLT_ERR_FILE_OPEN could not open the file, empty when not known.
size_t cutLoadFailure(int32_t status, uint32_t rows, const char* openReason, char* out,
                      size_t capacity);

// True when the rows a load delivered before it ended with status can be
// kept and the rest filled (the converter's --salvage): the file was
// accepted, and fewer than its height rows came.
bool cutLoadSalvageable(int32_t status, uint32_t rows, uint32_t height);

// What the converter adds to such a failure when --salvage was not given,
// " (--salvage keeps the 5 rows before it)"; the empty text for no rows.
size_t cutSalvageHint(uint32_t rows, const char* optionPrefix, char* out, size_t capacity);

// ---- PNG input ----------------------------------------------------------

#define CUT_PNG_SIGNATURE_SIZE 8
// A CUT image holds at most this many colours.
#define CUT_MAX_COLOURS 256

// True when bytes start with the PNG signature.
bool isPngSignature(const uint8_t* bytes, size_t size);

// The text for a file that does not start with the PNG signature.
const char* cutNotPngText();

// "not a readable PNG: " and what the decoder said.
size_t cutUnreadablePngText(const char* reason, char* out, size_t capacity);

// The text for a PNG larger than a CUT file holds, or the empty text when
// width x height can be saved.
size_t cutPngSizeFault(uint32_t width, uint32_t height, char* out, size_t capacity);

// True when a 16-bit sample maps to 8 bits exactly (v = 257 * (v >> 8));
// a CUT palette holds 8 bits a component.
inline bool sixteenBitSampleFits(uint16_t sample) {
    return sample % 257 == 0;
}

// Why a pixel of a PNG cannot be stored.
enum CutPngPixelFault : uint8_t {
    CUT_PNG_NOT_OPAQUE = 0,   // alpha below full: a CUT file has no alpha
    CUT_PNG_INEXACT_16_BIT,   // a 16-bit sample that 8 bits cannot hold exactly
    CUT_PNG_TOO_MANY_COLOURS, // the 257th colour
};

// "pixel (3, 4) is not fully opaque (a CUT file has no alpha)".
size_t cutPngPixelFault(CutPngPixelFault fault, uint32_t x, uint32_t y, char* out, size_t capacity);

// What the user can do about such a PNG, as the converter adds it to the
// fault: "; flatten it onto a background first (...)"; the empty text when
// there is nothing to suggest (an inexact 16-bit sample).
const char* cutPngFixHint(CutPngPixelFault fault);
