// The palette file's reader and writer, through the kernel's files.
#pragma once

#include "cutflt/host.h"
#include "format/palette_format.h"

// The global block the reader builds its LOGPALETTE in: sizeof(LOGPALETTE),
// which declares one entry, plus 256 entries. Four bytes more than needed.
#define PAL_LOGPALETTE_BLOCK_SIZE 1032

// The palette path of imagePath by the process's code page.
bool filterPaletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE]);

// Reads the image's palette file into a new system palette. The kernel's
// default palette when the file cannot be opened (or its path does not fit),
// null when the file is malformed or the palette cannot be made.
FltPaletteHandle readPaletteFile(const char* imagePath);

// Writes the bitmap's palette as the image's palette file, all 2048 bytes.
// FLT_OK, or FLT_ERR_FILE_OPEN when the file cannot be created.
int32_t writePaletteFile(const char* imagePath, const BitmapDescriptor* bitmap);
