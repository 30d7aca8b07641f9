/* SPDX-License-Identifier: MIT */
// Shared by the decoder's tests on both builds (the unit tests, and the
// 32-bit kernels under Wine): a decoder written byte by byte from the
// packed-row rules, and random rows that exercise every path of the fast one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <vector>

namespace rowcases {

using Bytes = std::vector<uint8_t>;

// The decoder as the packed-row syntax states it, one byte at a time.
inline int referenceUnpack(const Bytes& packed, Bytes& line) {
    const size_t length = packed.size();
    if (length == 0 || (packed[length - 1] != 0x00 && packed[length - 1] != 0x80)) {
        return 0;
    }
    size_t k = 0;
    size_t i = 0;
    while (k < length - 1) {
        const uint8_t c = packed[k];
        if (c & 0x80) {
            if (k + 1 == length - 1) {
                return 0;
            }
            for (int copy = 0; copy < (c & 0x7F); ++copy) {
                if (i == line.size()) {
                    return 0;
                }
                line[i++] = packed[k + 1];
            }
            k += 2;
        } else {
            for (size_t t = 1; t <= c; ++t) {
                if (k + t > length - 2 || i == line.size()) {
                    return 0;
                }
                line[i++] = packed[k + t];
            }
            k += 1 + c;
        }
    }
    return 1;
}

// A random row of groups, mostly well formed, some cut short, overlong or
// badly closed. Long rows of short groups, with now and then a long one, go
// through the kernels' wide stores as a photograph's rows do.
inline Bytes randomRow(std::mt19937& random) {
    Bytes packed;
    const bool longRow = random() % 2 == 0;
    const int groups = static_cast<int>(longRow ? random() % 400 : random() % 12);
    for (int g = 0; g < groups; ++g) {
        const uint32_t pick = random() % 16;
        const auto c = static_cast<uint8_t>(pick == 0  ? random() % 256
                                            : pick < 8 ? random() % 20
                                                       : 0x80 | (random() % 12));
        packed.push_back(c);
        const size_t body = (c & 0x80) ? 1 : c;
        for (size_t b = 0; b < body; ++b) {
            packed.push_back(static_cast<uint8_t>(random()));
        }
    }
    switch (random() % 8) {
    case 0: // cut somewhere
        packed.resize(random() % (packed.size() + 1));
        break;
    case 1: // a closing byte that is neither 00 nor 80
        packed.push_back(static_cast<uint8_t>(1 + random() % 127));
        break;
    default:
        packed.push_back(random() % 2 ? 0x00 : 0x80);
    }
    return packed;
}

// A random row and a line for it: lineLength bytes, mostly about as long as
// the row unpacks to, now and then short or long, followed by guard bytes,
// all holding random bytes. Empty rows are skipped.
struct RowCase {
    Bytes packed;
    uint16_t lineLength;
    Bytes before; // lineLength + guard bytes
};

inline RowCase randomCase(std::mt19937& random, size_t guard) {
    RowCase c;
    do {
        c.packed = randomRow(random);
    } while (c.packed.empty());
    const size_t pixels = c.packed.size() * 3;
    c.lineLength = static_cast<uint16_t>(random() % 4 == 0 ? random() % 200
                                                           : pixels / 2 + random() % (pixels + 1));
    c.before.resize(c.lineLength + guard);
    for (auto& byte : c.before) {
        byte = static_cast<uint8_t>(random());
    }
    return c;
}

} // namespace rowcases
