// SPDX-License-Identifier: MIT
#include "filter/drivers.h"
#include "filter/palette_file.h"
#include "filter/probe.h"
#include "qzcore.h"

#include <atomic>
#include <string.h>

namespace {

int32_t endLoad(LoadState& state, int32_t status) {
    releaseLoad(state);
    return status;
}

// Stores the palette in the host's bitmap, which hands it to the host. The
// store itself may fault (the bitmap pointer is the host's), so the palette
// the reader made stays among the load's holdings until the store has
// completed. A fault is no event the compiler knows of: the fences keep it
// from moving the two stores across each other.
void attachPalette(LoadState& state, FltPaletteHandle palette) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state.request->bitmap->palette = palette;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state.palette.palette = nullptr;
}

} // namespace

int32_t closeAndReturn(KrnHandle handle, int32_t status) {
    if (handle != 0) {
        krnFileClose(handle);
    }
    return status;
}

void releaseLoad(LoadState& state) {
    releasePaletteHoldings(state.palette);
    if (state.lineBuffer != nullptr) {
        krnMemFree(state.lineBuffer);
        state.lineBuffer = nullptr;
    }
    if (state.recordBuffer != nullptr) {
        krnMemFree(state.recordBuffer);
        state.recordBuffer = nullptr;
    }
    closeAndReturn(state.file, FLT_OK);
    state.file = 0;
}

int32_t loadCutImage(LoadState& state) {
    const FilterLoadRequest* request = state.request;
    state.file = krnFileOpen(request->fileName, KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (state.file == 0) {
        return FLT_ERR_FILE_OPEN;
    }
    CutHeader header{};
    if (!probeCutHeader(state.file, &header)) {
        return endLoad(state, FLT_ERR_FORMAT);
    }
    const uint16_t width = header.width;
    const uint16_t height = header.height;

    state.lineBuffer = static_cast<uint8_t*>(krnMemAlloc(width));
    if (state.lineBuffer == nullptr) {
        return endLoad(state, FLT_ERR_NO_MEMORY);
    }
    // Short rows show what the previous row left; the first row shows zeros.
    memset(state.lineBuffer, 0, width);

    attachPalette(state, readPaletteFile(request->fileName, state.palette));

    for (uint32_t row = 0; row < height; ++row) {
        // A read that delivers less than asked is as bad as one that delivers
        // nothing: the missing bytes have no content.
        uint8_t lengthBytes[CUT_LENGTH_SIZE] = {0, 0};
        if (krnFileRead(state.file, lengthBytes, CUT_LENGTH_SIZE) != CUT_LENGTH_SIZE) {
            return endLoad(state, FLT_ERR_BAD_ROW);
        }
        const uint16_t length = readWord16(lengthBytes);
        if (!isRecordLength(length)) {
            return endLoad(state, FLT_ERR_BAD_ROW);
        }
        state.recordBuffer = static_cast<uint8_t*>(krnMemAlloc(length));
        if (state.recordBuffer == nullptr) {
            return endLoad(state, FLT_ERR_NO_MEMORY);
        }
        if (krnFileRead(state.file, state.recordBuffer, length) != length) {
            return endLoad(state, FLT_ERR_BAD_ROW);
        }
        if (!unpackRow(length, state.recordBuffer, state.lineBuffer, width)) {
            return endLoad(state, FLT_ERR_BAD_ROW);
        }
        int32_t flags = ROW_FLAGS_ALWAYS;
        if (row == 0) {
            flags |= ROW_FLAG_FIRST;
        }
        if (row == height - 1u) {
            flags |= ROW_FLAG_LAST;
        }
        const int32_t result =
            request->rowCallback(request->callbackContext, request->bitmap, state.lineBuffer, flags,
                                 row, 1, request->userData);
        if (result != FLT_OK) {
            return endLoad(state, result);
        }
        krnMemFree(state.recordBuffer);
        state.recordBuffer = nullptr;
    }
    return endLoad(state, FLT_OK);
}
