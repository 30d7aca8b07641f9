#include "cut_input.h"

#include "format/cut_format.h"
#include "qzcore.h"

#include <errno.h>
#include <string.h>

namespace {

// The names of the pair inside a workspace.
constexpr char WORK_IMAGE[] = "i.CUT";
constexpr char WORK_IMAGE_PALETTE[] = "i.PAL";

} // namespace

bool openCutInput(const std::string& input, CutInput& in, std::string& error) {
    in.image.reset(openInputFile(input, error));
    if (in.image.get() < 0) {
        return false;
    }
    uint8_t header[CUT_HEADER_SIZE] = {};
    const long got = readAt(in.image.get(), header, sizeof header, 0);
    if (got < 0) {
        error = "cannot read: " + systemMessage(errno);
        return false;
    }
    if (got != sizeof header) {
        memset(header, 0, sizeof header);
    }
    in.width = readWord16(header);
    in.height = readWord16(header + 2);
    in.companion = openCompanionPalette(input, in.palette);
    return true;
}

bool handToFilter(Workspace& workspace, const CutInput& in, std::string& filterPath,
                  std::string& error) {
    if (!workspace.linkFile(WORK_IMAGE, in.image.get(), error) ||
        (in.palette.get() >= 0 &&
         !workspace.linkFile(WORK_IMAGE_PALETTE, in.palette.get(), error))) {
        return false;
    }
    filterPath = workspace.filterPath(WORK_IMAGE);
    return true;
}

std::string loadFailure(int32_t status, uint32_t rowsDelivered) {
    if (status == FLT_ERR_BAD_ROW) {
        return "row " + std::to_string(rowsDelivered) + ": " + statusText(status);
    }
    if (status == FLT_ERR_FORMAT && rowsDelivered == 0) {
        return "refused by the filter: " + statusText(status);
    }
    if (status == FLT_ERR_NO_MEMORY) {
        return "the filter ran out of memory: " + statusText(status);
    }
    const int reason = kernelTakeFileError();
    if (status == FLT_ERR_FILE_OPEN && reason) {
        return "the filter could not open it: " + systemMessage(reason) + " (status " +
               std::to_string(status) + ")";
    }
    if (status == FLT_ERR_FILE_OPEN) {
        return "the filter could not open it: " + statusText(status);
    }
    return "the filter could not load it: " + statusText(status);
}
