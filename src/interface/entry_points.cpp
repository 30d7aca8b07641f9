/*
 * Exports the filter's information, load and save calls and hands their work to the cut and
 * transfer code. An information request fills the caller's record from the probed header, a load
 * gives the guard one state with a body and a release function, and a save is passed straight on.
 */
#include "cut/cut.h"
#include "interface/filter.h"
#include "interface/platform.h"
#include "transfer/transfer.h"

namespace {

int32_t runLoad(void* context) {
    return loadCutImage(*static_cast<LoadState*>(context));
}

void releaseAbandonedLoad(void* context) {
    releaseLoad(*static_cast<LoadState*>(context));
}

} // namespace

extern "C" {

int32_t FLT_CALL fltInfo(FilterInfoRequest* request) {
    CutHeader header{};
    if (!probeCutFile(request->fileHandle, &header, 1)) {
        return FLT_ERR_FORMAT;
    }
    FileInfoRecord* info = request->fileInfo;
    info->format = CUT_FORMAT_ID;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = CUT_BITS_PER_PIXEL;
    info->auxValueB = 0;
    info->auxValueA = 0;
    // Rows padded to whole 32-bit words; at most 65536 * 65535, which fits.
    const uint32_t rowBytes =
        (static_cast<uint32_t>(info->width) * static_cast<uint32_t>(info->bitsPerPixel) + 31) / 32 *
        4;
    info->imageBytes = rowBytes * static_cast<uint32_t>(info->height);
    info->auxByte = 0;
    return FLT_OK;
}

int32_t FLT_CALL fltLoad(FilterLoadRequest* request) {
    // Both callbacks get this by address, so it must outlive the guarded call.
    LoadState state{};
    state.request = request;
    return runGuarded(runLoad, releaseAbandonedLoad, &state);
}

int32_t FLT_CALL fltSave(FilterSaveRequest* request) {
    return saveCutImage(request);
}
}
