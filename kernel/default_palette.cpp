// SPDX-License-Identifier: MIT
// The kernel's default palette and its bitmap call.
#include "default_palette.h"
#include "kernel_lock.h"
#include "qzcore.h"
#include "test_hooks.h"

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
// The stand-in system's stock palette object (kernel/posix/palette_object.cpp).
FltPaletteHandle createStockPalette(const LogPalette* logPalette);
#endif

namespace {

KernelMutex defaultPaletteMutex;
FltPaletteHandle defaultPalette = nullptr;

// The default palette object of the process, made at the first call. On
// Linux it is a stock object of the stand-in system, which a delete leaves
// alone, as GDI leaves its own stock objects; GDI has no such palette of 256
// entries, so on Windows it is made again should a host delete it.
FltPaletteHandle theDefaultPalette() {
    KernelLock lock(defaultPaletteMutex);
#ifdef _WIN32
    if (defaultPalette != nullptr && GetObjectType(defaultPalette) == OBJ_PAL) {
        return defaultPalette;
    }
#else
    if (defaultPalette != nullptr) {
        return defaultPalette;
    }
#endif
    LogPalette logPalette{};
    logPalette.version = 0x300;
    logPalette.numEntries = 256;
    PaletteColor colors[PAL_ENTRY_COUNT];
    defaultPaletteColors(colors);
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        logPalette.entries[i] = {colors[i].red, colors[i].green, colors[i].blue, 0};
    }
    QuietCalls quiet;
#ifdef _WIN32
    defaultPalette = CreatePalette(reinterpret_cast<const LOGPALETTE*>(&logPalette));
#else
    defaultPalette = createStockPalette(&logPalette);
#endif
    return defaultPalette;
}

} // namespace

extern "C" {

// The default palette of 8 bits per pixel (defaultPaletteColors), every flag
// 0: one object for the whole process, as a stock object is. The palette is
// the kernel's: the filter hands it on to the host and never deletes it, and
// a host need not (a load that leaves it behind leaks nothing). Other depths
// have no default palette.
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel) {
    InjectedFault fault = takeFault(KRN_DEFAULT_PALETTE);
    FltPaletteHandle palette = nullptr;
    if (!fault.armed && bitsPerPixel == 8) {
        palette = theDefaultPalette();
    }
    logCall(KRN_DEFAULT_PALETTE, logArg(bitsPerPixel), 0, 0, reinterpret_cast<intptr_t>(palette));
    return palette;
}

KRN_EXPORT int32_t FLT_CALL krnPrepareBitmap(void* reserved, BitmapDescriptor* bitmap,
                                             int32_t flags) {
    takeFault(KRN_PREPARE_BITMAP);
    logCall(KRN_PREPARE_BITMAP, logArg(reserved), logArg(bitmap), logArg(flags), 1);
    return 1;
}

} // extern "C"
