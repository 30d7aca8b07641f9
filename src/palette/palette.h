// The companion palette file: its path rule, its layout and its reader and
// writer.
//
// A palette file is a 40-byte header followed by 256 entries of three 16-bit
// little-endian words (red, green, blue; only the low bytes count), laid out in
// 512-byte blocks that no entry crosses. The bytes left free at the end of a
// block are padding. As written the file is four whole blocks, 2048 bytes.
#pragma once

#include "cutflt/host.h"

#include <stdint.h>

#define PAL_HEADER_SIZE 40
#define PAL_ENTRY_SIZE 6
#define PAL_ENTRY_COUNT 256
#define PAL_BLOCK_SIZE 512
#define PAL_FILE_SIZE 2048
#define PAL_FORMAT_CODE 0x00E3
#define PAL_FILE_KIND 10
#define PAL_LIMIT_WORD 255
#define DEFAULT_PALETTE_BITS 8

// The global block the reader builds its LOGPALETTE in: sizeof(LOGPALETTE),
// which declares one entry, plus 256 entries. Four bytes more than needed.
#define PAL_LOGPALETTE_BLOCK_SIZE 1032

// Longest component (directory, base name, extension) of an image path, and
// room for the palette path and its terminator.
#define PAL_COMPONENT_LIMIT 255
#define PAL_PATH_SIZE 260

// Derives the palette path from the image path: drive, directory and base name
// kept, the extension replaced by ".PAL". The second byte of a double-byte
// character is never taken for a separator or a dot. Returns false, with an
// empty palettePath, when the palette path would not fit its 259 bytes; it is
// never cut short.
bool paletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE]);

// The block rule: visits, in file order from the end of the header, the 256
// entries (entry(index)) and the padding bytes between blocks (pad(), once per
// byte). Returns the offset within the last block after entry 255.
template <class EntryStep, class PadStep>
uint16_t forEachPaletteSlot(EntryStep entry, PadStep pad) {
    uint16_t offset = PAL_HEADER_SIZE;
    for (int index = 0; index < PAL_ENTRY_COUNT;) {
        if (offset + PAL_ENTRY_SIZE >= PAL_BLOCK_SIZE) {
            for (; offset < PAL_BLOCK_SIZE; ++offset) {
                pad();
            }
            offset = 0;
        } else {
            entry(index);
            ++index;
            offset = static_cast<uint16_t>(offset + PAL_ENTRY_SIZE);
        }
    }
    return offset;
}

// Reads the image's palette file into a new system palette. The kernel's
// default palette when the file cannot be opened (or its path does not fit),
// null when the file is malformed or the palette cannot be made.
FltPaletteHandle readPaletteFile(const char* imagePath);

// Writes the bitmap's palette as the image's palette file, all 2048 bytes.
// FLT_OK, or FLT_ERR_FILE_OPEN when the file cannot be created.
int32_t writePaletteFile(const char* imagePath, const BitmapDescriptor* bitmap);
