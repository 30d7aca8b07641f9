// SPDX-License-Identifier: MIT
// The filter's palette path for Linux hosts: exactly the name the filter opens
// and writes (filterPaletteFileName), copied out to the host's buffer.
//
// The public declarations of cutflt/filter.h are included after the filter's
// own, so that the two cannot drift apart.
#include "filter/filter.h"

#include "cutflt/filter.h"
#include "filter/palette_file.h"

#include <string.h>

extern "C" FLT_EXPORT int32_t fltPalettePath(const char* imagePath, char* palettePath,
                                             uint32_t size) {
    char derived[PAL_PATH_SIZE];
    const bool named = filterPaletteFileName(imagePath, derived);
    const size_t length = named ? strlen(derived) : 0;
    if (!named || length >= size) {
        if (size > 0) {
            palettePath[0] = '\0';
        }
        return 0;
    }
    memcpy(palettePath, derived, length + 1);
    return 1;
}
