/* SPDX-License-Identifier: MIT */
// What each platform supplies besides the kernel services: palette objects,
// the movable global memory block the palette reader builds its LOGPALETTE in,
// the lead bytes of the process's multibyte code page, and the guard around a
// load. Windows maps these onto GDI32 and KERNEL32; Linux onto the stand-in
// kernel library (palettes, global memory) and the locale (lead bytes).
#pragma once

#include "cutflt/host.h"
#include "qzcore.h"

#include <stdint.h>

#ifdef _WIN32
// GDI32's and KERNEL32's own calls, one for one (system_palette.cpp).
extern "C" {
// CreatePalette: a palette object from a LOGPALETTE, null on failure.
FltPaletteHandle createPalette(const LogPalette* logPalette);
// GetPaletteEntries: copies entries from start on, as many as the palette
// holds; returns the number copied.
uint32_t getPaletteEntries(FltPaletteHandle palette, uint32_t start, uint32_t count,
                           PaletteEntry* entries);
// DeleteObject for a palette.
int32_t deletePalette(FltPaletteHandle palette);

// GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree.
GlobalBlock globalAlloc(uint32_t flags, uint32_t bytes);
void* globalLock(GlobalBlock block);
int32_t globalUnlock(GlobalBlock block);
GlobalBlock globalFree(GlobalBlock block);
}
#else
// The stand-in kernel library's palette objects and global memory.
inline FltPaletteHandle createPalette(const LogPalette* logPalette) {
    return kernelCreatePalette(logPalette);
}
inline uint32_t getPaletteEntries(FltPaletteHandle palette, uint32_t start, uint32_t count,
                                  PaletteEntry* entries) {
    return kernelGetPaletteEntries(palette, start, count, entries);
}
inline int32_t deletePalette(FltPaletteHandle palette) {
    return kernelDeletePalette(palette);
}
inline GlobalBlock globalAlloc(uint32_t flags, uint32_t bytes) {
    return kernelGlobalAlloc(flags, bytes);
}
inline void* globalLock(GlobalBlock block) {
    return kernelGlobalLock(block);
}
inline int32_t globalUnlock(GlobalBlock block) {
    return kernelGlobalUnlock(block);
}
inline GlobalBlock globalFree(GlobalBlock block) {
    return kernelGlobalFree(block);
}
#endif

// True when byte starts a double-byte character in the process's multibyte
// code page, as fixed when the library was loaded.
bool isLeadByte(uint8_t byte);

// Runs body(context). When a memory-access fault ends it, calls
// release(context) and returns FLT_ERR_FORMAT; any other exception passes on
// untouched, and when the host's handling of it (or a longjmp) unwinds past
// the body, release(context) is called on the way, as a __finally block
// would be. Platforms without faults-as-exceptions simply run the body.
int32_t runGuarded(int32_t (*body)(void*), void (*release)(void*), void* context);
