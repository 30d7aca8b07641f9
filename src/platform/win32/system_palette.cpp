// SPDX-License-Identifier: MIT
// Palette objects and movable global memory on Windows: GDI32's and
// KERNEL32's own calls, one for one.
#include "filter/platform.h"

#include <windows.h>

// GDI steps through the caller's array by PALETTEENTRY's size, so any other size would shift every
// entry after the first.
static_assert(sizeof(PaletteEntry) == sizeof(PALETTEENTRY), "PALETTEENTRY");
// createPalette passes its record on by a cast, so GDI reads the entries from this offset.
static_assert(offsetof(LogPalette, entries) == offsetof(LOGPALETTE, palPalEntry), "LOGPALETTE");

extern "C" {

FltPaletteHandle createPalette(const LogPalette* logPalette) {
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(logPalette));
}

uint32_t getPaletteEntries(FltPaletteHandle palette, uint32_t start, uint32_t count,
                           PaletteEntry* entries) {
    return GetPaletteEntries(static_cast<HPALETTE>(palette), start, count,
                             reinterpret_cast<PALETTEENTRY*>(entries));
}

int32_t deletePalette(FltPaletteHandle palette) {
    return DeleteObject(static_cast<HPALETTE>(palette));
}

GlobalBlock globalAlloc(uint32_t flags, uint32_t bytes) {
    return GlobalAlloc(flags, bytes);
}

void* globalLock(GlobalBlock block) {
    return GlobalLock(block);
}

int32_t globalUnlock(GlobalBlock block) {
    // GlobalUnlock returns zero when the last lock goes as well as on failure.
    return GlobalUnlock(block);
}

GlobalBlock globalFree(GlobalBlock block) {
    // Null means freed; a failed call gives the handle back.
    return GlobalFree(block);
}
}
