// SPDX-License-Identifier: MIT
#include "filter/drivers.h"
#include "filter/palette_file.h"
#include "format/cut_format.h"
#include "qzcore.h"

#include <stddef.h>

namespace {

// The request is byte-packed; the host's routines receive the address of
// conversionArgA, which need not be aligned.
uintptr_t* conversionArgAAddress(FilterSaveRequest* request) {
    return reinterpret_cast<uintptr_t*>(reinterpret_cast<uint8_t*>(request) +
                                        offsetof(FilterSaveRequest, conversionArgA));
}

// One save's row conversion: the three values the host's begin routine sets.
struct RowConversion {
    uintptr_t conversionState;
    uint8_t* rowBuffer;
    uintptr_t conversionExtra;
};

void endRowConversion(FilterSaveRequest* request, RowConversion& conversion) {
    request->endRowConversion(request->bitmap, &conversion.conversionState,
                              conversionArgAAddress(request), &conversion.rowBuffer,
                              &conversion.conversionExtra);
}

bool writeAll(KrnHandle file, const void* bytes, uint32_t count) {
    return krnFileWrite(file, bytes, count) == static_cast<int32_t>(count);
}

} // namespace

int32_t saveCutImage(FilterSaveRequest* request) {
    BitmapDescriptor* bitmap = request->bitmap;
    if (bitmap->bitsPerPixel != CUT_BITS_PER_PIXEL) {
        return FLT_ERR_BITS_PER_PIXEL;
    }
    // A row wider than a record can hold, or a height the header cannot
    // state, would make a file that does not load back.
    if (!isSavableSize(bitmap->width, bitmap->height)) {
        return FLT_ERR_FORMAT;
    }
    const uint32_t width = bitmap->width;
    const int32_t height = bitmap->height;

    KrnHandle file = krnFileOpen(request->fileName, KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
    if (file == 0) {
        return FLT_ERR_FILE_OPEN;
    }
    RowConversion conversion{};
    const int32_t begun = request->beginRowConversion(
        bitmap, &conversion.conversionState, bitmap->bitsPerPixel, conversionArgAAddress(request),
        &conversion.rowBuffer, 1, request->conversionArgB, request->conversionArgC,
        &conversion.conversionExtra);
    if (begun != FLT_OK) {
        return closeAndReturn(file, begun);
    }
    if (bitmap->prepareFlag != 0) {
        krnPrepareBitmap(nullptr, bitmap, 0);
    }
    const uint16_t bufferSize = packedBufferSize(width);
    auto* buffer = static_cast<uint8_t*>(krnMemAlloc(bufferSize));
    if (buffer == nullptr) {
        endRowConversion(request, conversion);
        return closeAndReturn(file, FLT_ERR_NO_MEMORY);
    }

    int32_t status = FLT_OK;
    uint8_t header[CUT_HEADER_SIZE];
    writeCutHeader(header, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    if (!writeAll(file, header, CUT_HEADER_SIZE)) {
        status = FLT_ERR_FILE_OPEN;
    }
    for (int32_t row = 0; status == FLT_OK && row < height; ++row) {
        if (request->fetchConvertedRow(bitmap, conversion.conversionState, conversion.rowBuffer,
                                       row, 1, request->conversionArgA, request->conversionArgB,
                                       request->conversionArgC,
                                       conversion.conversionExtra) != FLT_OK) {
            status = FLT_ERR_FORMAT;
            break;
        }
        uint16_t packedLength = 0;
        if (packRow(width, conversion.rowBuffer, buffer, bufferSize, &packedLength) != PACK_OK) {
            status = FLT_ERR_FORMAT;
            break;
        }
        uint8_t lengthBytes[CUT_LENGTH_SIZE];
        writeWord16(lengthBytes, packedLength);
        // A record that did not reach the disk whole leaves a file that does
        // not load; the save must not report it as done.
        if (!writeAll(file, lengthBytes, CUT_LENGTH_SIZE) ||
            !writeAll(file, buffer, packedLength)) {
            status = FLT_ERR_FILE_OPEN;
        }
    }
    endRowConversion(request, conversion);
    if (status == FLT_OK) {
        // A palette file that cannot be written does not fail the save.
        writePaletteFile(request->fileName, bitmap);
    }
    krnMemFree(buffer);
    return closeAndReturn(file, status);
}
