// SPDX-License-Identifier: MIT
#include "palette_path.h"

#include "format/palette_format.h"
#include "qzcore.h"

#include <limits.h>

namespace {

int32_t (*loadedPalettePath)(const char*, char*, uint32_t) = nullptr;

// A filter that does not say how it names palettes is taken to see no
// double-byte characters, as in a UTF-8 locale.
bool noLeadBytes(uint8_t) {
    return false;
}

} // namespace

void usePalettePathOf(int32_t (*filterPalettePath)(const char*, char*, uint32_t)) {
    loadedPalettePath = filterPalettePath;
}

std::string palettePathFor(const std::string& imagePath) {
    char palettePath[PAL_PATH_SIZE];
    const bool named =
        loadedPalettePath != nullptr
            ? loadedPalettePath(imagePath.c_str(), palettePath, sizeof palettePath) == 1
            : paletteFileName(imagePath.c_str(), palettePath, noLeadBytes);
    return named ? std::string(palettePath) : std::string();
}

std::string findForReading(const std::string& path) {
    char resolved[PATH_MAX];
    if (kernelResolveReadPath(path.c_str(), resolved, sizeof resolved) == 0) {
        return {};
    }
    return resolved;
}
