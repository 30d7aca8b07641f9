/* SPDX-License-Identifier: MIT */
// The companion palette file, over bytes in memory: its path rule, its header
// and its layout.
//
// A palette file is a 40-byte header followed by 256 entries of three 16-bit
// little-endian words (red, green, blue; only the low bytes count), laid out in
// 512-byte blocks that no entry crosses. The bytes left free at the end of a
// block are padding. As written the file is four whole blocks, 2048 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PAL_HEADER_SIZE 40
#define PAL_ENTRY_SIZE 6
#define PAL_ENTRY_COUNT 256
#define PAL_BLOCK_SIZE 512
#define PAL_FILE_SIZE 2048
#define PAL_FORMAT_CODE 0x00E3
#define PAL_FILE_KIND 10
#define PAL_LIMIT_WORD 255
// Where the header keeps its four limit words (the largest value of a
// channel, as written 255 each).
#define PAL_LIMIT_OFFSET 12
#define DEFAULT_PALETTE_BITS 8

// Longest component (directory, base name, extension) of an image path, and
// room for the palette path and its terminator.
#define PAL_COMPONENT_LIMIT 255
#define PAL_PATH_SIZE 260

struct PaletteColor {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// One entry as the file holds it: red, green and blue words, low byte first.
using PaletteEntryBytes = uint8_t[PAL_ENTRY_SIZE];

// True when byte starts a double-byte character in the code page the path is
// written in.
using LeadBytePredicate = bool (*)(uint8_t byte);

// Derives the palette path from the image path: drive, directory and base name
// kept, the extension replaced by ".PAL". The second byte of a double-byte
// character (isLeadByte) is never taken for a separator or a dot. Returns
// false, with an empty palettePath, when the palette path would not fit its
// 259 bytes; it is never cut short.
bool paletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE],
                     LeadBytePredicate isLeadByte);

// "AH" at 0 and the file kind 10 as a 16-bit word at 6.
bool isPaletteHeader(const uint8_t header[PAL_HEADER_SIZE]);

// The header as the filter writes it: "AH", the format code, the file kind
// and four limit words of 255.
void writePaletteHeader(uint8_t header[PAL_HEADER_SIZE]);

// The largest channel value the header states (its first limit word).
uint16_t paletteLimit(const uint8_t header[PAL_HEADER_SIZE]);

inline PaletteColor entryColor(const PaletteEntryBytes entry) {
    return {entry[0], entry[2], entry[4]};
}

inline void writeEntry(PaletteEntryBytes entry, PaletteColor color) {
    entry[0] = color.red;
    entry[1] = 0;
    entry[2] = color.green;
    entry[3] = 0;
    entry[4] = color.blue;
    entry[5] = 0;
}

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

// The file offset of entry index (0 to 255) by the block rule.
uint32_t paletteEntryOffset(int index);

// The colours of a palette file's bytes, read the way the filter reads them:
// whatever the file does not hold stays black. Returns the number of entries
// the file holds whole (0 to 256). The header is not examined.
int readPaletteColors(const uint8_t* file, size_t size, PaletteColor colors[PAL_ENTRY_COUNT]);

// The size of a palette file that holds all 256 entries whole (1584 bytes;
// the last block need not be padded).
uint32_t paletteBytesForAllEntries();

// What a file named like a palette file holds, by its first bytes: the
// filter's own palette file (the header isPaletteHeader accepts), a JASC-PAL
// text palette ("JASC-PAL"), a RIFF palette ("RIFF", a size, "PAL "), or
// none of these. Other programs write the last two under the same ".pal"
// names; the filter takes only the first.
enum PaletteFileKind : uint8_t {
    PAL_KIND_CUT,
    PAL_KIND_JASC,
    PAL_KIND_RIFF,
    PAL_KIND_UNKNOWN,
};

PaletteFileKind paletteFileKind(const uint8_t* bytes, size_t size);

// True when no channel of any of the 256 colours is above limit.
bool paletteWithinLimit(const PaletteColor colors[PAL_ENTRY_COUNT], uint16_t limit);

// The maximum the colours are shown scaled up from: the limit the header
// states (paletteLimit) when it is 1 to 254 and every colour keeps to it, as a
// palette of the VGA's 6-bit levels (63) does; 255 otherwise, for the colours
// as they stand. The filter itself hands the bytes on unscaled.
uint16_t paletteScaleFrom(uint16_t limit, const PaletteColor colors[PAL_ENTRY_COUNT]);

// A channel of 0..from (value at most from, from 1 to 255) as 0..255, rounded
// to nearest.
uint8_t scalePaletteLevel(uint8_t value, uint16_t from);

// The whole 2048-byte file as the filter writes it.
void writePaletteFileBytes(const PaletteColor colors[PAL_ENTRY_COUNT], uint8_t file[PAL_FILE_SIZE]);
