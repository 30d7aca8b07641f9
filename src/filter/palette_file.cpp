// SPDX-License-Identifier: MIT
#include "filter/palette_file.h"
#include "filter/platform.h"
#include "qzcore.h"

#include <string.h>

namespace {

// Does not test for 0, so callers come here only with an open file.
void closePaletteFile(PaletteHoldings& holdings) {
    krnFileClose(holdings.file);
    holdings.file = 0;
}

void freeBlock(PaletteHoldings& holdings) {
    // GlobalFree frees a block that is still locked.
    globalFree(holdings.block);
    holdings.block = nullptr;
}

// Builds the LOGPALETTE in a movable global block, as the system palette call
// expects it, and makes the palette from it.
FltPaletteHandle createPaletteFromEntries(const PaletteEntryBytes* entries,
                                          PaletteHoldings& holdings) {
    // Recorded before anything else is done with it, so that an abandoned load can still free it.
    // The two leading words and 256 entries of 4 bytes take 4 + 1024 = 1028 of the 1032 bytes.
    holdings.block = globalAlloc(GLOBAL_MOVEABLE, PAL_LOGPALETTE_BLOCK_SIZE);
    if (holdings.block == nullptr) {
        return nullptr;
    }
    auto* logPalette = static_cast<LogPalette*>(globalLock(holdings.block));
    if (logPalette == nullptr) {
        freeBlock(holdings);
        return nullptr;
    }
    logPalette->version = 0x300;
    logPalette->numEntries = PAL_ENTRY_COUNT;
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const PaletteColor color = entryColor(entries[i]);
        logPalette->entries[i] = {color.red, color.green, color.blue, 0};
    }
    // Stored straight into the holdings, before the block goes, so the palette is never without an
    // owner on record. A null result needs no branch of its own: the block is freed the same way
    // and null is returned.
    holdings.palette = createPalette(logPalette);
    globalUnlock(holdings.block);
    freeBlock(holdings);
    return holdings.palette;
}

} // namespace

bool filterPaletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE]) {
    return paletteFileName(imagePath, palettePath, isLeadByte);
}

// Two kinds of failure part here: without a file to read the image gets the kernel's default
// palette, while a file that opens but has a bad header gives null.
FltPaletteHandle readPaletteFile(const char* imagePath, PaletteHoldings& holdings) {
    char palettePath[PAL_PATH_SIZE];
    if (!filterPaletteFileName(imagePath, palettePath)) {
        return krnDefaultPalette(DEFAULT_PALETTE_BITS);
    }
    holdings.file = krnFileOpen(palettePath, KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (holdings.file == 0) {
        return krnDefaultPalette(DEFAULT_PALETTE_BITS);
    }
    uint8_t header[PAL_HEADER_SIZE];
    // The length is tested first, so isPaletteHeader never looks at bytes the read did not fill.
    if (krnFileRead(holdings.file, header, PAL_HEADER_SIZE) < PAL_HEADER_SIZE ||
        !isPaletteHeader(header)) {
        closePaletteFile(holdings);
        return nullptr;
    }
    // Reads are not examined: whatever the file does not hold stays zero, so
    // the missing entries are black.
    PaletteEntryBytes entries[PAL_ENTRY_COUNT];
    memset(entries, 0, sizeof entries);
    uint8_t scratch = 0;
    // The slot walk calls the first function for an entry and the second for a padding byte.
    // Padding has to be read, though its value is dropped, to bring the file position to the next
    // entry.
    forEachPaletteSlot(
        [&](int index) { krnFileRead(holdings.file, entries[index], PAL_ENTRY_SIZE); },
        [&] { krnFileRead(holdings.file, &scratch, 1); });
    closePaletteFile(holdings);
    return createPaletteFromEntries(entries, holdings);
}

// Each field is tested and then emptied, so this works after a load stopped at any point, and a
// second call does nothing. A palette already attached to the bitmap has left the record and is
// not deleted here.
void releasePaletteHoldings(PaletteHoldings& holdings) {
    if (holdings.file != 0) {
        closePaletteFile(holdings);
    }
    if (holdings.block != nullptr) {
        freeBlock(holdings);
    }
    if (holdings.palette != nullptr) {
        deletePalette(holdings.palette);
        holdings.palette = nullptr;
    }
}

int32_t writePaletteFile(const char* imagePath, const BitmapDescriptor* bitmap) {
    char palettePath[PAL_PATH_SIZE];
    if (!filterPaletteFileName(imagePath, palettePath)) {
        return FLT_ERR_FILE_OPEN;
    }
    KrnHandle file = krnFileOpen(palettePath, KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
    if (file == 0) {
        return FLT_ERR_FILE_OPEN;
    }
    PaletteEntry colors[PAL_ENTRY_COUNT];
    // Entries that getPaletteEntries does not fill stay zero and are written as black.
    memset(colors, 0, sizeof colors);
    getPaletteEntries(bitmap->palette, 0, PAL_ENTRY_COUNT, colors);

    PaletteEntryBytes entries[PAL_ENTRY_COUNT];
    memset(entries, 0, sizeof entries);
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        writeEntry(entries[i], {colors[i].red, colors[i].green, colors[i].blue});
    }

    uint8_t header[PAL_HEADER_SIZE];
    writePaletteHeader(header);
    krnFileWrite(file, header, PAL_HEADER_SIZE);

    // Strictly in file order, one byte per padding byte, so that the file is
    // exactly four blocks.
    const uint8_t zero = 0;
    // The walk returns the offset it reached in the last block, and the loop after it writes zeros
    // from there up to PAL_BLOCK_SIZE.
    uint16_t offset =
        forEachPaletteSlot([&](int index) { krnFileWrite(file, entries[index], PAL_ENTRY_SIZE); },
                           [&] { krnFileWrite(file, &zero, 1); });
    for (; offset < PAL_BLOCK_SIZE; ++offset) {
        krnFileWrite(file, &zero, 1);
    }
    krnFileClose(file);
    return FLT_OK;
}
