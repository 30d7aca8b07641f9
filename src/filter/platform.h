// What each platform supplies besides the kernel services: palette objects,
// the movable global memory block the palette reader builds its LOGPALETTE in,
// the lead bytes of the process's multibyte code page, and the guard around a
// load. Windows maps these onto GDI32 and KERNEL32; Linux onto the stand-in
// kernel library (palettes, global memory) and the locale (lead bytes).
#pragma once

#include "cutflt/host.h"
#include "filter/kernel.h"

#include <stdint.h>

// PALETTEENTRY.
struct PaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t flags;
};

// LOGPALETTE with room for 256 entries.
struct LogPalette {
    uint16_t version;
    uint16_t numEntries;
    PaletteEntry entries[256];
};
static_assert(sizeof(LogPalette) == 1028, "LOGPALETTE of 256 entries");

// A movable global memory block (HGLOBAL); null means none.
using GlobalBlock = void*;

#define GLOBAL_MOVEABLE 2

extern "C" {
// CreatePalette: a palette object from a LOGPALETTE, null on failure.
KRN_EXPORT FltPaletteHandle createPalette(const LogPalette* logPalette);
// GetPaletteEntries: copies entries from start on, as many as the palette
// holds; returns the number copied.
KRN_EXPORT uint32_t getPaletteEntries(FltPaletteHandle palette, uint32_t start, uint32_t count,
                                      PaletteEntry* entries);
// DeleteObject for a palette.
KRN_EXPORT int32_t deletePalette(FltPaletteHandle palette);

// GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree.
KRN_EXPORT GlobalBlock globalAlloc(uint32_t flags, uint32_t bytes);
KRN_EXPORT void* globalLock(GlobalBlock block);
KRN_EXPORT int32_t globalUnlock(GlobalBlock block);
KRN_EXPORT GlobalBlock globalFree(GlobalBlock block);
}

// True when byte starts a double-byte character in the process's multibyte
// code page, as fixed when the library was loaded.
bool isLeadByte(uint8_t byte);

// Runs body(context). When a memory-access fault ends it, calls
// release(context) and returns FLT_ERR_FORMAT; any other exception passes on
// untouched, and when the host's handling of it (or a longjmp) unwinds past
// the body, release(context) is called on the way, as a __finally block
// would be. Platforms without faults-as-exceptions simply run the body.
int32_t runGuarded(int32_t (*body)(void*), void (*release)(void*), void* context);
