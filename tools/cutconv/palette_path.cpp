#include "palette_path.h"

#include "filter/platform.h"
#include "format/palette_format.h"
#include "qzcore.h"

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
