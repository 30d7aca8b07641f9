// SPDX-License-Identifier: MIT
// packRow then unpackRow on arbitrary pixels of arbitrary width: the pixels
// come back, the packed length stays within maxPackedLength, and the rest of
// the buffer is zero. Then the same row into a buffer of a size chosen by the
// input, often too small: never a byte outside it, and PACK_ERR_NO_ROOM with
// length 0 exactly when the row and the zero byte after it do not fit.
// Every encoder kernel the CPU runs leaves the very bytes packRow leaves in
// both buffers.
//
// Input: high 16 bits of the width (2 bytes), a size selector (2 bytes), high
// 16 bits of that size (1 byte), then the pixels.
#include "format/cut_format.h"
#include "format/pack_kernels.h"
#include "fuzz_support.h"

#include <string.h>

#include <memory>

namespace {

constexpr size_t CONTROL_BYTES = 5;
// Widest row whose longest packing and its zero byte fit a 16-bit size.
constexpr size_t MAX_ROW = 65017;

// Each kernel that runs, into a buffer of packedSize bytes as the one packRow
// filled was before: the same status, length and bytes.
void checkKernels(uint32_t width, const uint8_t* pixels, uint32_t packedSize, int32_t status,
                  uint16_t length, const uint8_t* packed) {
    const uint32_t room = packedSize & 0xFFFFu;
    std::unique_ptr<uint8_t[]> other(new uint8_t[room ? room : 1]);
    for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
        if (!packKernelRuns(kernel)) {
            continue;
        }
        memset(other.get(), 0xCC, room);
        uint16_t otherLength = 0xBEEF;
        FUZZ_CHECK(packRowWith(kernel, width, pixels, other.get(), packedSize, &otherLength) ==
                   status);
        FUZZ_CHECK(otherLength == length);
        FUZZ_CHECK(room == 0 || memcmp(other.get(), packed, room) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONTROL_BYTES) {
        return 0;
    }
    const uint32_t widthHigh = static_cast<uint32_t>(data[0] | data[1] << 8) << 16;
    const uint32_t selector = data[2] | data[3] << 8;
    const uint32_t sizeHigh = static_cast<uint32_t>(data[4]) << 16;
    const size_t n = size - CONTROL_BYTES < MAX_ROW ? size - CONTROL_BYTES : MAX_ROW;

    // The encoder must read no pixel at or past n.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[n]);
    if (n != 0) {
        memcpy(pixels.get(), data + CONTROL_BYTES, n);
    }
    const uint32_t width = widthHigh | static_cast<uint32_t>(n);

    // Room enough: the longest packing of n pixels and one byte more.
    const uint32_t roomy = maxPackedLength(static_cast<uint32_t>(n)) + 1;
    std::unique_ptr<uint8_t[]> packed(new uint8_t[roomy]);
    memset(packed.get(), 0xCC, roomy);
    uint16_t length = 0xBEEF;
    FUZZ_CHECK(packRow(width, pixels.get(), packed.get(), roomy, &length) == PACK_OK);
    FUZZ_CHECK(length >= 2 && length <= maxPackedLength(static_cast<uint32_t>(n)));
    for (uint32_t i = length; i < roomy; ++i) {
        FUZZ_CHECK(packed[i] == 0);
    }
    checkKernels(width, pixels.get(), roomy, PACK_OK, length, packed.get());

    const fuzz::Decoded reference = fuzz::referenceDecode(packed.get(), length, n);
    FUZZ_CHECK(reference.ok && reference.out.size() == n);
    FUZZ_CHECK(n == 0 || memcmp(reference.out.data(), pixels.get(), n) == 0);
    std::unique_ptr<uint8_t[]> line(new uint8_t[n]);
    memset(line.get(), 0, n);
    FUZZ_CHECK(unpackRow(length, packed.get(), line.get(), static_cast<uint16_t>(n)) == 1);
    FUZZ_CHECK(n == 0 || memcmp(line.get(), pixels.get(), n) == 0);

    // A buffer of exactly the chosen size (its low 16 bits), below, at and
    // just above what the row needs.
    const uint32_t small = selector % (length + 3u);
    std::unique_ptr<uint8_t[]> tight(new uint8_t[small]);
    memset(tight.get(), 0xCC, small);
    uint16_t tightLength = 0xBEEF;
    const int32_t status =
        packRow(width, pixels.get(), tight.get(), sizeHigh | small, &tightLength);
    checkKernels(width, pixels.get(), sizeHigh | small, status, tightLength, tight.get());
    if (small >= length + 1u) {
        FUZZ_CHECK(status == PACK_OK);
        FUZZ_CHECK(tightLength == length);
        FUZZ_CHECK(memcmp(tight.get(), packed.get(), length) == 0);
        for (uint32_t i = length; i < small; ++i) {
            FUZZ_CHECK(tight[i] == 0);
        }
    } else {
        FUZZ_CHECK(status == PACK_ERR_NO_ROOM);
        FUZZ_CHECK(tightLength == 0);
        for (uint32_t i = 0; i < small; ++i) {
            FUZZ_CHECK(tight[i] == 0);
        }
    }
    return 0;
}
