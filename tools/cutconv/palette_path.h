/* SPDX-License-Identifier: MIT */
// Where the filter looks for an image's palette file, for messages and for
// naming outputs. Every rule here is the library's: the loaded filter's own
// palette path (fltPalettePath), and the stand-in kernel's lookup.
#pragma once

#include <stdint.h>
#include <string>

// Names every palette from now on through the loaded filter's fltPalettePath;
// null (a filter without that export) leaves the format core's path rule,
// without double-byte characters. Called once, before any work starts.
void usePalettePathOf(int32_t (*filterPalettePath)(const char* imagePath, char* palettePath,
                                                   uint32_t size));

// The palette path the filter derives from imagePath; empty when the filter
// uses no palette file for it (the palette path would not fit the filter's
// 259 bytes).
std::string palettePathFor(const std::string& imagePath);

// The file an open for reading reaches at path: path itself, or a name in the
// same directory that differs from it only in ASCII letter case, chosen as
// the kernel chooses. Empty when there is none.
std::string findForReading(const std::string& path);
