// SPDX-License-Identifier: MIT
#include "filter/probe.h"
#include "qzcore.h"

int probeCutHeader(KrnHandle handle, CutHeader* header) {
    if (handle == 0) {
        return 0;
    }
    // The host may have left the handle anywhere; the header is always at 0.
    krnFileSeek(handle, 0, KRN_SEEK_START);

    // A short read leaves bytes without content, so only a whole header counts.
    uint8_t headerBytes[CUT_HEADER_SIZE] = {};
    if (krnFileRead(handle, headerBytes, CUT_HEADER_SIZE) != CUT_HEADER_SIZE) {
        return 0;
    }
    return parseCutHeader(headerBytes, header) ? 1 : 0;
}

int probeCutFile(KrnHandle handle, CutHeader* header) {
    if (!probeCutHeader(handle, header)) {
        return 0;
    }
    // Skip every record by its length; the packed rows are the decoder's business.
    for (uint16_t row = 0; row < header->height; ++row) {
        uint8_t lengthBytes[CUT_LENGTH_SIZE] = {};
        if (krnFileRead(handle, lengthBytes, CUT_LENGTH_SIZE) != CUT_LENGTH_SIZE) {
            return 0;
        }
        const uint16_t length = readWord16(lengthBytes);
        if (!isRecordLength(length)) {
            return 0;
        }
        if (krnFileSeek(handle, length, KRN_SEEK_CURRENT) < 1) {
            return 0;
        }
    }
    return 1;
}
