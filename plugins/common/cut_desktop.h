/* SPDX-License-Identifier: MIT */
// What the desktop plugins (Qt, GdkPixbuf, GIMP) share over the format core:
// a whole file decoded with memory that follows its bytes, the colours it is
// shown in (the palette file beside it, else grey, and which), and a CUT +
// PAL pair written from an indexed image. Every rule is the core's; this
// adds files, folders and buffers.
#pragma once

#include "format/cut_format.h"
#include "format/palette_format.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// A decoded image: width x height palette indices, row by row.
struct CutPicture {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<uint8_t> pixels;
};

// The most bytes of a file worth reading once its header is known: the
// longest file of that size (maxCutFileSize). Bytes beyond it are not image.
uint64_t cutReadLimit(const CutHeader& header);

// Reads the CUT file at path: a regular file only (a FIFO or a device is
// refused, never waited on), up to cutReadLimit of its header. False, with
// error, when it cannot be read.
bool readCutFileAt(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Decodes a whole file. The buffer is sized for the rows the bytes can hold
// (every record takes at least three), never for what the header claims
// alone, so a 13-byte file that claims 11584 x 11584 costs nothing. False,
// with error ("a record's packed row is cut short at byte 13"), for a file
// that is not a whole CUT image; nothing is salvaged.
bool decodeCutPicture(const uint8_t* file, size_t size, CutPicture& picture, std::string& error);

// True when the bytes start like a CUT image: a header that describes one
// and a first row that unpacks. The claim a plugin makes for a file named
// .cut before reading it; CUT has no signature to sniff by content.
bool looksLikeCut(const uint8_t* bytes, size_t size);

// The colours an image is shown in.
struct CutColours {
    PaletteColor colors[PAL_ENTRY_COUNT]{};
    bool fromFile = false;   // the palette file's colours; else grey, index i as level i
    std::string palettePath; // the palette file read, or the one looked for (empty: none)
    std::string note;        // what was used and why, for the host to show
};

// Grey: index i as level i, which reads as "no colour information".
void greyColours(PaletteColor colors[PAL_ENTRY_COUNT]);

// The palette file beside imagePath by the filter's rule (path rule, then a
// name differing only in letter case), read when it is a regular file
// holding the filter's palette header; its colours scaled up when the header
// states a lower maximum that they keep to. Anything else is grey, and note
// says why. An empty imagePath (the host gave no file name) is grey.
CutColours coloursBeside(const std::string& imagePath);

// The palette path the filter derives from imagePath; empty when the path
// rule refuses it.
std::string palettePathFor(const std::string& imagePath);

// The existing file an open of path reaches: path itself, else the name in
// its folder that differs only in ASCII letter case (chooseCaseVariant).
// Empty when there is none.
std::string findCaseVariant(const std::string& path);

// Encodes an indexed image (row y at pixels + y * stride) as a CUT file, the
// bytes cutconv encode writes: a row ending in a run closed by the single
// byte, which every reader of CUT reads. False, with error, when the size
// cannot be saved.
bool encodeCutPicture(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& file, std::string& error);

// Writes the palette file for imagePath (the filter's name for it) with the
// 256 colours, through a temporary in the same folder renamed into place,
// so that a failure leaves what was there. Refuses a palette path that is
// the image's own name in another letter case. palettePath gets the name.
bool writePaletteBeside(const std::string& imagePath, const PaletteColor colors[PAL_ENTRY_COUNT],
                        std::string& palettePath, std::string& error);

// Writes bytes to path through a temporary in the same folder renamed into
// place. Used for whole files a plugin writes by name.
bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size,
                        std::string& error);
