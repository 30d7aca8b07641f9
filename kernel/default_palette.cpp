// The kernel's default palette and its bitmap call.
#include "call_log.h"
#include "filter/kernel.h"
#include "filter/platform.h"

#include <initializer_list>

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
    return createPalette(logPalette);
#endif
}

} // namespace

extern "C" {

// The default palette of 8 bits per pixel: entries 0 to 251 are a colour cube
// of 6 reds, 7 greens and 6 blues (index = (red * 7 + green) * 6 + blue; levels
// spread evenly from 0 to 255: reds and blues in steps of 51, greens of 42.5
// rounded), and entries 252 to 255 are the greys 0x20, 0x60, 0xA0 and 0xE0,
// which the cube lacks. Every flag is 0. The palette is the kernel's: the
// filter hands it on to the host and never deletes it. The stand-in makes a
// new object each call, which a host that is done with it may delete. Other
// depths have no default palette.
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel) {
    InjectedFault fault = takeFault(KRN_DEFAULT_PALETTE);
    FltPaletteHandle palette = nullptr;
    if (!fault.armed && bitsPerPixel == 8) {
        LogPalette logPalette{};
        logPalette.version = 0x300;
        logPalette.numEntries = 256;
        int index = 0;
        for (int red = 0; red < 6; ++red) {
            for (int green = 0; green < 7; ++green) {
                for (int blue = 0; blue < 6; ++blue) {
                    logPalette.entries[index++] = {static_cast<uint8_t>(red * 51),
                                                   static_cast<uint8_t>((green * 255 + 3) / 6),
                                                   static_cast<uint8_t>(blue * 51), 0};
                }
            }
        }
        for (uint8_t grey : {uint8_t{0x20}, uint8_t{0x60}, uint8_t{0xA0}, uint8_t{0xE0}}) {
            logPalette.entries[index++] = {grey, grey, grey, 0};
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
