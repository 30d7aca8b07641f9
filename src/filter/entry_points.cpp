// SPDX-License-Identifier: MIT
#include "filter/drivers.h"
#include "filter/filter.h"
#include "filter/platform.h"
#include "filter/probe.h"

namespace {

// The guard hands its callbacks an untyped pointer; here and in the release below it is the
// LoadState in fltLoad's frame.
int32_t runLoad(void* context) {
    return loadCutImage(*static_cast<LoadState*>(context));
}

void releaseAbandonedLoad(void* context) {
    releaseLoad(*static_cast<LoadState*>(context));
}

} // namespace

extern "C" {

// Fills the record only once the probe has accepted the header, so a refused file leaves fileInfo
// untouched. The handle belongs to the host and stays open on both paths.
int32_t FLT_CALL fltInfo(FilterInfoRequest* request) {
    CutHeader header{};
    if (!probeCutFile(request->fileHandle, &header)) {
        return FLT_ERR_FORMAT;
    }
    FileInfoRecord* info = request->fileInfo;
    info->format = CUT_FORMAT_ID;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = CUT_BITS_PER_PIXEL;
    info->auxValueB = 0;
    info->auxValueA = 0;
    info->imageBytes =
        imageBytes(static_cast<uint32_t>(info->width), static_cast<uint32_t>(info->height),
                   static_cast<uint32_t>(info->bitsPerPixel));
    info->auxByte = 0;
    return FLT_OK;
}

int32_t FLT_CALL fltLoad(FilterLoadRequest* request) {
    // Zeroed because a null field means nothing is held: an abandoned load then releases just what
    // it had acquired.
    LoadState state{};
    state.request = request;
    return runGuarded(runLoad, releaseAbandonedLoad, &state);
}

int32_t FLT_CALL fltSave(FilterSaveRequest* request) {
    return saveCutImage(request);
}
}
