/* SPDX-License-Identifier: MIT */
// Bytes in memory as the format core's byte source (CutByteSource), for the
// tests of what reads a file in order.
#pragma once

#include <algorithm>
#include <stdint.h>
#include <string.h>
#include <vector>

struct MemorySource {
    const std::vector<uint8_t>* bytes;
    size_t at;
    static size_t read(void* context, uint8_t* buffer, size_t count) {
        auto* source = static_cast<MemorySource*>(context);
        const size_t n = std::min(count, source->bytes->size() - source->at);
        if (n != 0) {
            memcpy(buffer, source->bytes->data() + source->at, n);
        }
        source->at += n;
        return n;
    }
};
