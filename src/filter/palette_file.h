/* SPDX-License-Identifier: MIT */
// The palette file's reader and writer, through the kernel's files.
#pragma once

#include "cutflt/host.h"
#include "filter/platform.h"
#include "format/palette_format.h"

// The global block the reader builds its LOGPALETTE in: sizeof(LOGPALETTE),
// which declares one entry, plus 256 entries. Four bytes more than needed.
#define PAL_LOGPALETTE_BLOCK_SIZE 1032

// The palette path of imagePath by the process's code page.
bool filterPaletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE]);

// What the palette reader holds while it works, kept where its caller can see
// it so that a load the guard abandons halfway through the reader can release
// it: the palette file, the global block of the LOGPALETTE, and the palette the
// reader made. The file and the block leave the record once the call that
// releases them has returned; the palette stays after the reader returns it,
// for the caller to take out once it has handed it on. A field is null (0)
// whenever nothing of its kind is held. The kernel's default palette is the
// kernel's and never recorded.
struct PaletteHoldings {
    KrnHandle file;
    GlobalBlock block;
    FltPaletteHandle palette;
};

// Reads the image's palette file into a new system palette, recorded in
// holdings. The kernel's default palette when the file cannot be opened (or
// its path does not fit), null when the file is malformed or the palette
// cannot be made.
FltPaletteHandle readPaletteFile(const char* imagePath, PaletteHoldings& holdings);

// Releases what holdings records (the file, the block, the palette made) and
// empties it.
void releasePaletteHoldings(PaletteHoldings& holdings);

// Writes the bitmap's palette as the image's palette file, all 2048 bytes.
// FLT_OK, or FLT_ERR_FILE_OPEN when the file cannot be created.
int32_t writePaletteFile(const char* imagePath, const BitmapDescriptor* bitmap);
