// SPDX-License-Identifier: MIT
#include "format/byte_copy.h"
#include "format/cut_format.h"

#include <bit>

namespace {

// The encoder's longest group, one short of what a count byte can hold.
constexpr uint32_t MAX_GROUP = 126;
constexpr uint8_t RUN_FLAG = 0x80;

constexpr uint64_t ONES = 0x0101010101010101u;
constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Fu;

inline uint64_t loadWord(const uint8_t* p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Index, in memory order, of the first non-zero byte of a word loaded from
// memory (the word is not 0).
inline uint32_t firstNonZeroByte(uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<uint32_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<uint32_t>(std::countl_zero(marks)) / 8;
    }
}

// The top bit of each byte of the result is set exactly where x has a zero
// byte (no false marks, unlike the shorter borrow trick).
inline uint64_t zeroBytes(uint64_t x) {
    return ~(((x & LOW7) + LOW7) | x | LOW7);
}

// Number of pixels equal to pixels[0], from 0 on, at most limit.
uint32_t runLength(const uint8_t* pixels, uint32_t limit) {
    const uint8_t value = pixels[0];
    const uint64_t pattern = value * ONES;
    uint32_t k = 0;
    for (; k + 8 <= limit; k += 8) {
        const uint64_t diff = loadWord(pixels + k) ^ pattern;
        if (diff != 0) {
            return k + firstNonZeroByte(diff);
        }
    }
    while (k < limit && pixels[k] == value) {
        ++k;
    }
    return k;
}

// The first q in [start, limit) at which three equal pixels start, or limit.
// Only pixels below n are read.
uint32_t tripleStart(const uint8_t* pixels, uint32_t start, uint32_t limit, uint32_t n) {
    uint32_t q = start;
    for (; q + 8 <= limit && q + 10 <= n; q += 8) {
        const uint64_t a = loadWord(pixels + q);
        const uint64_t b = loadWord(pixels + q + 1);
        const uint64_t c = loadWord(pixels + q + 2);
        const uint64_t triples = zeroBytes((a ^ b) | (b ^ c));
        if (triples != 0) {
            return q + firstNonZeroByte(triples);
        }
    }
    for (; q < limit; ++q) {
        if (q + 2 < n && pixels[q] == pixels[q + 1] && pixels[q] == pixels[q + 2]) {
            return q;
        }
    }
    return limit;
}

int32_t noRoom(uint8_t* packed, uint32_t size, uint16_t* outLength) {
    memset(packed, 0, size);
    *outLength = 0;
    return PACK_ERR_NO_ROOM;
}

} // namespace

int32_t packRow(uint32_t width, const uint8_t* pixels, uint8_t* packed, uint32_t packedSize,
                uint16_t* outLength) {
    const uint32_t n = width & 0xFFFFu;
    const uint32_t size = packedSize & 0xFFFFu;

    // pending: the count byte of the group being built; write: where its next
    // byte goes (pending + 1 at the start of every group). Every group is
    // checked against size before it is stored.
    uint32_t pending = 0;
    uint32_t write = 1;
    uint32_t input = 0;
    while (input < n) {
        const uint32_t remaining = n - input;
        if (remaining >= 2 && pixels[input] == pixels[input + 1]) {
            const uint32_t k =
                runLength(pixels + input, remaining < MAX_GROUP ? remaining : MAX_GROUP);
            if (write >= size) {
                return noRoom(packed, size, outLength);
            }
            packed[pending] = static_cast<uint8_t>(RUN_FLAG + k);
            packed[write] = pixels[input];
            input += k;
            pending = write + 1;
            write += 2;
            // A single pixel left after a run becomes a run of one.
            if (n - input == 1) {
                if (write >= size) {
                    return noRoom(packed, size, outLength);
                }
                packed[pending] = RUN_FLAG + 1;
                packed[write] = pixels[input];
                ++input;
                ++write;
            }
        } else {
            // Two equal pixels stay in a literal; three end it.
            const uint32_t limit = remaining - 1 < MAX_GROUP ? n - 1 : input + MAX_GROUP;
            const uint32_t end = tripleStart(pixels, input, limit, n);
            uint32_t c = end - input;
            const bool last = end == n - 1;
            // A single pixel left after a literal joins it (count up to 127).
            if (last) {
                ++c;
            }
            if (write + c > size) {
                return noRoom(packed, size, outLength);
            }
            packed[pending] = static_cast<uint8_t>(c);
            copyBytes(packed + write, pixels + input, c);
            input += c;
            write += c;
            if (!last) {
                pending = write;
                ++write;
            }
        }
    }

    // The count byte reserved after a final run (or in an empty row) stays 0
    // and reads as an empty literal; the closing byte is 0 as well, and so is
    // the byte past the row.
    const uint32_t zeroFrom = write == pending + 1 ? pending : write;
    const uint32_t length = write + 1;
    if (length >= size) {
        return noRoom(packed, size, outLength);
    }
    memset(packed + zeroFrom, 0, size - zeroFrom);
    *outLength = static_cast<uint16_t>(length);
    return PACK_OK;
}
