#include "format/byte_copy.h"
#include "format/cut_format.h"

namespace {

constexpr uint8_t RUN_FLAG = 0x80;
constexpr uint8_t COUNT_MASK = 0x7F;

} // namespace

int unpackRow(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength) {
    // A record of length 0 has no closing byte; there is nothing to read.
    if (length == 0) {
        return 0;
    }
    const uint32_t end = length - 1u; // the closing byte
    if (packed[end] != 0x00 && packed[end] != RUN_FLAG) {
        return 0;
    }

    // Each group is checked whole before its bytes are stored: a group that
    // reaches into the closing byte or past the line fails without a write.
    uint32_t k = 0;
    uint32_t i = 0;
    while (k < end) {
        const uint8_t c = packed[k];
        if (c & RUN_FLAG) {
            const uint32_t n = c & COUNT_MASK;
            if (k + 1 == end || n > lineLength - i) {
                return 0;
            }
            fillBytes(line + i, packed[k + 1], n);
            i += n;
            k += 2;
        } else {
            if (c > end - 1 - k || c > lineLength - i) {
                return 0;
            }
            copyBytes(line + i, packed + k + 1, c);
            i += c;
            k += 1u + c;
        }
    }
    return 1;
}
