/* SPDX-License-Identifier: MIT */
// Shared by the row codec's tests on both builds (the unit tests, and the
// 32-bit kernels under Wine): a decoder and an encoder written byte by byte
// from the packed-row rules, and random rows that exercise every path of the
// fast ones.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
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

// The encoder's rules followed one pixel at a time into a buffer large enough
// for any row; returns the packed length (the zero after it lies in out too).
inline size_t referencePack(const Bytes& pixels, Bytes& out) {
    const size_t n = pixels.size();
    out.assign(3 * n + 3, 0);
    size_t pending = 0;
    size_t write = 1;
    size_t input = 0;
    while (input < n) {
        if (input + 1 < n && pixels[input] == pixels[input + 1]) {
            size_t k = 1;
            for (size_t j = input; j < n - 1 && pixels[j] == pixels[j + 1] && k < 126; ++j) {
                ++k;
            }
            out[pending] = static_cast<uint8_t>(0x80 + k);
            out[write] = pixels[input];
            input += k;
            pending = write + 1;
            write += 2;
            if (n - input == 1) {
                out[pending] = 0x81;
                out[write++] = pixels[input++];
            }
        } else {
            size_t c = 0;
            while (input < n - 1) {
                if (pixels[input] == pixels[input + 1] && input + 2 < n &&
                    pixels[input] == pixels[input + 2]) {
                    break;
                }
                out[write++] = pixels[input++];
                if (++c == 126) {
                    break;
                }
            }
            if (n - input == 1) {
                out[write++] = pixels[input++];
                out[pending] = static_cast<uint8_t>(c + 1);
            } else {
                out[pending] = static_cast<uint8_t>(c);
                pending = write++;
            }
        }
    }
    ++write;
    out[write] = 0;
    return write;
}

// A row of runs whose lengths are drawn from [1, maxRun], values from a few.
inline Bytes runsRow(std::mt19937& random, size_t width, size_t maxRun, size_t values) {
    Bytes row;
    while (row.size() < width) {
        const size_t run = std::min<size_t>(1 + random() % maxRun, width - row.size());
        row.insert(row.end(), run, static_cast<uint8_t>(random() % values));
    }
    return row;
}

} // namespace rowcases
