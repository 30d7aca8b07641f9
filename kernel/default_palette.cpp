// The kernel's default palette and its bitmap call.
#include "default_palette.h"
#include "qzcore.h"
#include "test_hooks.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A palette object of the system's: GDI's own on Windows, the stand-in's on
// Linux.
FltPaletteHandle systemPalette(const LogPalette* logPalette) {
#ifdef _WIN32
    return CreatePalette(reinterpret_cast<const LOGPALETTE*>(logPalette));
#else
    return kernelCreatePalette(logPalette);
#endif
}

} // namespace

extern "C" {

// The default palette of 8 bits per pixel (defaultPaletteColors), every flag
// 0. The palette is the kernel's: the filter hands it on to the host and
// never deletes it. The stand-in makes a new object each call, which a host
// that is done with it may delete. Other depths have no default palette.
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel) {
    InjectedFault fault = takeFault(KRN_DEFAULT_PALETTE);
    FltPaletteHandle palette = nullptr;
    if (!fault.armed && bitsPerPixel == 8) {
        LogPalette logPalette{};
        logPalette.version = 0x300;
        logPalette.numEntries = 256;
        PaletteColor colors[PAL_ENTRY_COUNT];
        defaultPaletteColors(colors);
        for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
            logPalette.entries[i] = {colors[i].red, colors[i].green, colors[i].blue, 0};
        }
        QuietCalls quiet;
        palette = systemPalette(&logPalette);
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
