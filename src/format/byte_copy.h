/* SPDX-License-Identifier: MIT */
// Fills and copies of one group (at most 128 bytes) for the row codec.
#pragma once

#include <stdint.h>
#include <string.h>

// Groups are short, so a library call or a loop for each costs more than the
// work. Each size class below is a fixed set of stores that may overlap one
// another but never leave [dst, dst + n) nor read outside [src, src + n);
// the only branch is on the size class.
struct Chunk16 {
    uint8_t bytes[16];
};

inline Chunk16 loadChunk(const uint8_t* src) {
    Chunk16 chunk;
    memcpy(&chunk, src, 16);
    return chunk;
}

inline void storeChunk(uint8_t* dst, const Chunk16& chunk) {
    memcpy(dst, &chunk, 16);
}

// n <= 128.
inline void fillBytes(uint8_t* dst, uint8_t value, uint32_t n) {
    const uint64_t word = value * 0x0101010101010101u;
    if (n >= 16) {
        Chunk16 chunk;
        memcpy(chunk.bytes, &word, 8);
        memcpy(chunk.bytes + 8, &word, 8);
        if (n >= 64) {
            storeChunk(dst, chunk);
            storeChunk(dst + 16, chunk);
            storeChunk(dst + 32, chunk);
            storeChunk(dst + 48, chunk);
            storeChunk(dst + n - 64, chunk);
            storeChunk(dst + n - 48, chunk);
        } else if (n >= 32) {
            storeChunk(dst, chunk);
            storeChunk(dst + 16, chunk);
        } else {
            storeChunk(dst, chunk);
        }
        if (n >= 32) {
            storeChunk(dst + n - 32, chunk);
        }
        storeChunk(dst + n - 16, chunk);
    } else if (n >= 8) {
        memcpy(dst, &word, 8);
        memcpy(dst + n - 8, &word, 8);
    } else if (n >= 4) {
        memcpy(dst, &word, 4);
        memcpy(dst + n - 4, &word, 4);
    } else if (n > 0) {
        dst[0] = value;
        dst[n / 2] = value;
        dst[n - 1] = value;
    }
}

// n <= 128; the two ranges do not overlap.
inline void copyBytes(uint8_t* dst, const uint8_t* src, uint32_t n) {
    if (n >= 64) {
        const Chunk16 a = loadChunk(src);
        const Chunk16 b = loadChunk(src + 16);
        const Chunk16 c = loadChunk(src + 32);
        const Chunk16 d = loadChunk(src + 48);
        const Chunk16 e = loadChunk(src + n - 64);
        const Chunk16 f = loadChunk(src + n - 48);
        const Chunk16 g = loadChunk(src + n - 32);
        const Chunk16 h = loadChunk(src + n - 16);
        storeChunk(dst, a);
        storeChunk(dst + 16, b);
        storeChunk(dst + 32, c);
        storeChunk(dst + 48, d);
        storeChunk(dst + n - 64, e);
        storeChunk(dst + n - 48, f);
        storeChunk(dst + n - 32, g);
        storeChunk(dst + n - 16, h);
    } else if (n >= 32) {
        storeChunk(dst, loadChunk(src));
        storeChunk(dst + 16, loadChunk(src + 16));
        storeChunk(dst + n - 32, loadChunk(src + n - 32));
        storeChunk(dst + n - 16, loadChunk(src + n - 16));
    } else if (n >= 16) {
        storeChunk(dst, loadChunk(src));
        storeChunk(dst + n - 16, loadChunk(src + n - 16));
    } else if (n >= 8) {
        uint64_t head;
        uint64_t tail;
        memcpy(&head, src, 8);
        memcpy(&tail, src + n - 8, 8);
        memcpy(dst, &head, 8);
        memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head;
        uint32_t tail;
        memcpy(&head, src, 4);
        memcpy(&tail, src + n - 4, 4);
        memcpy(dst, &head, 4);
        memcpy(dst + n - 4, &tail, 4);
    } else if (n > 0) {
        const uint8_t first = src[0];
        const uint8_t middle = src[n / 2];
        const uint8_t last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}
