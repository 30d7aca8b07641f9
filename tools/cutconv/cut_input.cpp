// SPDX-License-Identifier: MIT
#include "cut_input.h"

#include "format/core_text.h"
#include "format/cut_format.h"
#include "format/messages.h"
#include "qzcore.h"

#include <errno.h>
#include <string.h>

// Opens a CUT image with its palette and turns the open pair into a path the filter can load.
// openCutInput fills a CutInput, from which handToFilter (through a workspace) or imageOnlyPath
// then makes that path. loadFailure belongs after a load that failed, since it takes the kernel's
// pending file error.
bool openCutInput(const std::string& input, CutInput& in, std::string& error, bool withPalette) {
    in.image.reset(openInputFile(input, error));
    if (in.image.get() < 0) {
        return false;
    }
    uint8_t header[CUT_HEADER_SIZE] = {};
    const int64_t got = readHostFile(in.image.get(), header, sizeof header, 0);
    if (got < 0) {
        error = "cannot read: " + systemMessage(errno);
        return false;
    }
    // A file of 3 bytes would otherwise give a width and half a height; wiping the partial read
    // makes both 0.
    if (got != sizeof header) {
        memset(header, 0, sizeof header);
    }
    in.width = readWord16(header);
    in.height = readWord16(header + 2);
    if (withPalette) {
        in.companion = openCompanionPalette(input, in.palette);
    }
    return true;
}

bool handToFilter(Workspace& workspace, const CutInput& in, std::string& filterPath,
                  std::string& error) {
    filterPath = workspace.inputPath(in.image.get(), in.palette.get(), error);
    return !filterPath.empty();
}

// Descriptor 7 gives "/proc/self/fd/7", which names this file only while in.image stays open.
std::string imageOnlyPath(const CutInput& in) {
    return "/proc/self/fd/" + std::to_string(in.image.get());
}

std::string loadFailure(int32_t status, uint32_t rowsDelivered) {
    // The kernel's note of why a file operation failed is taken whenever the
    // status may come from one, and named for an open.
    const bool fromTheFile = status != FLT_ERR_BAD_ROW && status != FLT_ERR_NO_MEMORY &&
                             !(status == FLT_ERR_FORMAT && rowsDelivered == 0);
    // A format error after 5 rows takes the note too, but openReason stays empty because the
    // status is not an open failure.
    const int reason = fromTheFile ? kernelTakeFileError() : 0;
    const std::string openReason =
        reason && status == FLT_ERR_FILE_OPEN ? systemMessage(reason) : std::string();
    return coreText([&](char* out, size_t capacity) {
        return cutLoadFailure(status, rowsDelivered, openReason.c_str(), out, capacity);
    });
}
