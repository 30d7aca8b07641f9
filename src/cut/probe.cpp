#include "cut/cut.h"
#include "interface/kernel.h"

namespace {

// The length field at the start of every row record.
constexpr int32_t CUT_LENGTH_SIZE = 2;

uint16_t littleEndianWord(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

} // namespace

int probeCutFile(KrnHandle handle, CutHeader* header, int walkRows) {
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
    header->width = littleEndianWord(headerBytes);
    header->height = littleEndianWord(headerBytes + 2);
    header->reserved = littleEndianWord(headerBytes + 4);
    if (header->width == 0 || header->height == 0 || header->reserved != 0) {
        return 0;
    }
    if (walkRows == 0) {
        return 1;
    }

    // Skip every record by its length; the packed rows are the decoder's business.
    for (uint16_t row = 0; row < header->height; ++row) {
        uint8_t lengthBytes[CUT_LENGTH_SIZE] = {};
        if (krnFileRead(handle, lengthBytes, CUT_LENGTH_SIZE) != CUT_LENGTH_SIZE) {
            return 0;
        }
        const uint16_t length = littleEndianWord(lengthBytes);
        if (length == 0) {
            return 0;
        }
        if (krnFileSeek(handle, length, KRN_SEEK_CURRENT) < 1) {
            return 0;
        }
    }
    return 1;
}
