// SPDX-License-Identifier: MIT
// unpackRow on arbitrary packed bytes and line lengths, with every decoder
// kernel the CPU runs, against the reference decoder; the checker's reading
// of the same row must give the same verdict. The packed row and the line are
// heap blocks of exactly their sizes, so a read or write one byte past either
// is caught. The line holds a different byte at each place before the call,
// so that a byte put back in the wrong place shows.
//
// Input: line length (2 bytes, little-endian), a seed for what the line holds
// before the call, then the packed row (at most 65535 bytes).
#include "format/cut_check.h"
#include "format/cut_format.h"
#include "format/unpack_kernels.h"
#include "fuzz_support.h"

#include <string.h>

#include <memory>

namespace {

// What the line holds before the call at place i.
uint8_t before(uint8_t seed, size_t i) {
    return static_cast<uint8_t>(seed + i * 13 + (i >> 8));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const auto lineLength = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint8_t fill = data[2];
    const size_t length = size - 3 < 0xFFFF ? size - 3 : 0xFFFF;

    std::unique_ptr<uint8_t[]> packed(new uint8_t[length]);
    if (length != 0) {
        memcpy(packed.get(), data + 3, length);
    }
    const fuzz::Decoded expected = fuzz::referenceDecode(packed.get(), length, lineLength);
    const size_t reached = expected.out.size();
    std::unique_ptr<uint8_t[]> original(new uint8_t[lineLength]);
    for (size_t i = 0; i < lineLength; ++i) {
        original[i] = before(fill, i);
    }
    std::unique_ptr<uint8_t[]> line(new uint8_t[lineLength]);
    for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
        if (!unpackKernelRuns(kernel)) {
            continue;
        }
        if (lineLength != 0) {
            memcpy(line.get(), original.get(), lineLength);
        }
        const int result = unpackRowWith(kernel, static_cast<uint16_t>(length), packed.get(),
                                         line.get(), lineLength);
        FUZZ_CHECK(result == 0 || result == 1);
        FUZZ_CHECK((result == 1) == expected.ok);
        if (expected.ok) {
            // The row, then the line as it was.
            FUZZ_CHECK(reached == 0 || memcmp(line.get(), expected.out.data(), reached) == 0);
        } else {
            // A failed row may leave part of itself, never anything else.
            for (size_t i = 0; i < reached; ++i) {
                FUZZ_CHECK(line[i] == original[i] || line[i] == expected.out[i]);
            }
        }
        FUZZ_CHECK(reached == lineLength || memcmp(line.get() + reached, original.get() + reached,
                                                   lineLength - reached) == 0);
    }
    if (length != 0) {
        const RowCheck check =
            checkPackedRow(static_cast<uint16_t>(length), packed.get(), lineLength);
        FUZZ_CHECK((check.fault == CUT_FAULT_NONE) == expected.ok);
        FUZZ_CHECK(!expected.ok || check.pixels == reached);
        FUZZ_CHECK(expected.ok || isRowFault(check.fault));
    }
    // The packed row is read only.
    FUZZ_CHECK(length == 0 || memcmp(packed.get(), data + 3, length) == 0);
    return 0;
}
