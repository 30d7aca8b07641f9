// SPDX-License-Identifier: MIT
#include "format/palette_format.h"

#include <string.h>

// Recognises, reads and writes palette files held in memory, and works out how their colours
// scale. The offset lookup, the reader and the writer walk the slots through the same
// forEachPaletteSlot and skip one byte in its second callback, so they agree on where each entry
// lies. paletteScaleFrom turns a stated limit and the colours read into the divisor
// scalePaletteLevel takes.
bool isPaletteHeader(const uint8_t header[PAL_HEADER_SIZE]) {
    return header[0] == 'A' && header[1] == 'H' && header[6] == PAL_FILE_KIND && header[7] == 0;
}

void writePaletteHeader(uint8_t header[PAL_HEADER_SIZE]) {
    memset(header, 0, PAL_HEADER_SIZE);
    header[0] = 'A';
    header[1] = 'H';
    header[2] = PAL_FORMAT_CODE & 0xFF;
    header[3] = PAL_FORMAT_CODE >> 8;
    header[6] = PAL_FILE_KIND;
    // Each limit is a 16-bit word, low byte first; its high byte stays 0 from the memset.
    for (int word = 0; word < 4; ++word) {
        header[PAL_LIMIT_OFFSET + 2 * word] = PAL_LIMIT_WORD;
    }
}

uint16_t paletteLimit(const uint8_t header[PAL_HEADER_SIZE]) {
    return static_cast<uint16_t>(header[PAL_LIMIT_OFFSET] | header[PAL_LIMIT_OFFSET + 1] << 8);
}

// An index the walk does not visit gives 0, which is no entry's offset as the header lies there.
uint32_t paletteEntryOffset(int index) {
    uint32_t position = PAL_HEADER_SIZE;
    uint32_t found = 0;
    forEachPaletteSlot(
        [&](int slot) {
            if (slot == index) {
                found = position;
            }
            position += PAL_ENTRY_SIZE;
        },
        [&] { ++position; });
    return found;
}

int readPaletteColors(const uint8_t* file, size_t size, PaletteColor colors[PAL_ENTRY_COUNT]) {
    size_t position = PAL_HEADER_SIZE;
    int whole = 0;
    forEachPaletteSlot(
        [&](int index) {
            PaletteEntryBytes entry = {};
            // Bytes past the file's end stay 0, so a cut entry keeps the bytes it has but is not
            // counted as whole.
            for (size_t i = 0; i < PAL_ENTRY_SIZE && position + i < size; ++i) {
                entry[i] = file[position + i];
            }
            if (position + PAL_ENTRY_SIZE <= size) {
                ++whole;
            }
            colors[index] = entryColor(entry);
            position += PAL_ENTRY_SIZE;
        },
        [&] { ++position; });
    return whole;
}

void writePaletteFileBytes(const PaletteColor colors[PAL_ENTRY_COUNT],
                           uint8_t file[PAL_FILE_SIZE]) {
    memset(file, 0, PAL_FILE_SIZE);
    writePaletteHeader(file);
    size_t position = PAL_HEADER_SIZE;
    forEachPaletteSlot(
        [&](int index) {
            writeEntry(file + position, colors[index]);
            position += PAL_ENTRY_SIZE;
        },
        [&] { ++position; });
}

uint32_t paletteBytesForAllEntries() {
    return paletteEntryOffset(PAL_ENTRY_COUNT - 1) + PAL_ENTRY_SIZE;
}

// Each size test comes first, so that no byte past the end is read.
PaletteFileKind paletteFileKind(const uint8_t* bytes, size_t size) {
    if (size >= PAL_HEADER_SIZE && isPaletteHeader(bytes)) {
        return PAL_KIND_CUT;
    }
    if (size >= 8 && memcmp(bytes, "JASC-PAL", 8) == 0) {
        return PAL_KIND_JASC;
    }
    if (size >= 12 && memcmp(bytes, "RIFF", 4) == 0 && memcmp(bytes + 8, "PAL ", 4) == 0) {
        return PAL_KIND_RIFF;
    }
    return PAL_KIND_UNKNOWN;
}

bool paletteWithinLimit(const PaletteColor colors[PAL_ENTRY_COUNT], uint16_t limit) {
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const PaletteColor& color = colors[i];
        if (color.red > limit || color.green > limit || color.blue > limit) {
            return false;
        }
    }
    return true;
}

// A limit of 0, one of 255 or more, or a colour above the limit gives 255, which leaves levels
// unchanged.
uint16_t paletteScaleFrom(uint16_t limit, const PaletteColor colors[PAL_ENTRY_COUNT]) {
    const bool scales = limit >= 1 && limit < 255 && paletteWithinLimit(colors, limit);
    return scales ? limit : 255;
}

// Rounds to nearest: from 63, level 32 gives (8160 + 31) / 63 = 130. from must not be 0, and a
// value above it can wrap: 64 from 63 gives 259, stored as 3.
uint8_t scalePaletteLevel(uint8_t value, uint16_t from) {
    return static_cast<uint8_t>((value * 255u + from / 2u) / from);
}
