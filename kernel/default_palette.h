/* SPDX-License-Identifier: MIT */
// The colours of the kernel's default palette of 8 bits per pixel, for the
// kernel's own palette call and for hosts without a kernel (the web page).
#pragma once

#include "format/palette_format.h"

#include <initializer_list>

// Entries 0 to 251 are a colour cube of 6 reds, 7 greens and 6 blues (index =
// (red * 7 + green) * 6 + blue; levels spread evenly from 0 to 255: reds and
// blues in steps of 51, greens of 42.5 rounded), and entries 252 to 255 are
// the greys 0x20, 0x60, 0xA0 and 0xE0, which the cube lacks.
inline void defaultPaletteColors(PaletteColor colors[PAL_ENTRY_COUNT]) {
    int index = 0;
    for (int red = 0; red < 6; ++red) {
        for (int green = 0; green < 7; ++green) {
            for (int blue = 0; blue < 6; ++blue) {
                colors[index++] = {static_cast<uint8_t>(red * 51),
                                   static_cast<uint8_t>((green * 255 + 3) / 6),
                                   static_cast<uint8_t>(blue * 51)};
            }
        }
    }
    for (const uint8_t grey : {uint8_t{0x20}, uint8_t{0x60}, uint8_t{0xA0}, uint8_t{0xE0}}) {
        colors[index++] = {grey, grey, grey};
    }
}
