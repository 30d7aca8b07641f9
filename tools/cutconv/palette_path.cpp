#include "palette_path.h"

#include "filter/kernel.h"
#include "filter/platform.h"
#include "format/palette_format.h"
#include "kernel_paths.h"

#include <limits.h>

std::string palettePathFor(const std::string& imagePath) {
    char palettePath[PAL_PATH_SIZE];
    if (!paletteFileName(imagePath.c_str(), palettePath, isLeadByte)) {
        return {};
    }
    return palettePath;
}

std::string findForReading(const std::string& path) {
    char resolved[PATH_MAX];
    if (kernelResolveReadPath(path.c_str(), resolved, sizeof resolved) == 0) {
        return {};
    }
    return resolved;
}

PaletteFileState paletteFileState(const std::string& imagePath, std::string& foundPath) {
    foundPath.clear();
    const std::string palettePath = palettePathFor(imagePath);
    if (palettePath.empty()) {
        return PaletteFileState::tooLong;
    }
    const KrnHandle file = krnFileOpen(palettePath.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (file == 0) {
        return PaletteFileState::missing;
    }
    foundPath = findForReading(palettePath);
    uint8_t header[PAL_HEADER_SIZE];
    const bool whole = krnFileRead(file, header, PAL_HEADER_SIZE) == PAL_HEADER_SIZE;
    krnFileClose(file);
    return whole && isPaletteHeader(header) ? PaletteFileState::present
                                            : PaletteFileState::malformed;
}
