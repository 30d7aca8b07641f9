// SPDX-License-Identifier: MIT
#include "format/cut_format.h"

// Converts the header between bytes and fields, and holds the size limits and buffer arithmetic
// for images.
bool parseCutHeader(const uint8_t bytes[CUT_HEADER_SIZE], CutHeader* header) {
    header->width = readWord16(bytes);
    header->height = readWord16(bytes + 2);
    header->reserved = readWord16(bytes + 4);
    return header->width != 0 && header->height != 0 && header->reserved == 0;
}

void writeCutHeader(uint8_t bytes[CUT_HEADER_SIZE], uint16_t width, uint16_t height) {
    writeWord16(bytes, width);
    writeWord16(bytes + 2, height);
    writeWord16(bytes + 4, 0);
}

bool isSavableSize(int64_t width, int64_t height) {
    return width >= 1 && width <= CUT_MAX_SAVE_WIDTH && height >= 1 && height <= CUT_MAX_HEIGHT;
}

uint32_t imageBytes(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    // Rounds up to whole 32-bit words: 5 pixels of 8 bits give 71 / 32 = 2 words, 8 bytes.
    const uint32_t rowBytes = (width * bitsPerPixel + 31) / 32 * 4;
    return rowBytes * height;
}

uint16_t packedBufferSize(uint32_t width) {
    const uint32_t size = 3 * width + 1;
    // Width 21845 would need 65536, so it takes the second form, 22021; the widest savable row,
    // 65017, gives exactly 65535.
    return static_cast<uint16_t>(size <= 0xFFFF ? size : maxPackedLength(width) + 1);
}
