// SPDX-License-Identifier: MIT
#include "format/palette_format.h"

#include <string.h>

bool paletteFileName(const char* imagePath, char palettePath[PAL_PATH_SIZE],
                     LeadBytePredicate isLeadByte) {
    palettePath[0] = '\0';
    const size_t driveLength = (imagePath[0] != '\0' && imagePath[1] == ':') ? 2 : 0;
    const char* rest = imagePath + driveLength;

    // One character at a time: a start byte and its successor form one
    // character, and only single-byte characters can separate or start an
    // extension.
    size_t directoryLength = 0;
    size_t lastDot = 0;
    bool hasDot = false;
    size_t i = 0;
    while (rest[i] != '\0') {
        const auto byte = static_cast<uint8_t>(rest[i]);
        if (isLeadByte(byte)) {
            i += rest[i + 1] != '\0' ? 2 : 1;
            continue;
        }
        if (byte == '/' || byte == '\\') {
            directoryLength = i + 1;
        } else if (byte == '.') {
            lastDot = i;
            hasDot = true;
        }
        ++i;
    }
    const size_t baseEnd = (hasDot && lastDot >= directoryLength) ? lastDot : i;

    // Drive, directory and base name within 255 bytes make a palette path of
    // at most 259; a longer one is refused, never cut. The extension is dropped
    // whatever its length.
    const size_t keptLength = driveLength + baseEnd;
    if (keptLength > PAL_COMPONENT_LIMIT) {
        return false;
    }
    memcpy(palettePath, imagePath, keptLength);
    memcpy(palettePath + keptLength, ".PAL", 5);
    return true;
}
