// unpackRow on arbitrary packed bytes and line lengths, against the reference
// decoder; the checker's reading of the same row must give the same verdict. The packed row and the
// line are heap blocks of exactly their sizes, so a read or write one byte past either is caught.
//
// Input: line length (2 bytes, little-endian), the byte the line holds before
// the call, then the packed row (at most 65535 bytes).
#include "format/cut_check.h"
#include "format/cut_format.h"
#include "fuzz_support.h"

#include <string.h>

#include <memory>

namespace {

// Every one of the count bytes at bytes equals value.
bool allEqual(const uint8_t* bytes, size_t count, uint8_t value) {
    return count == 0 || (bytes[0] == value && memcmp(bytes, bytes + 1, count - 1) == 0);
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
    std::unique_ptr<uint8_t[]> line(new uint8_t[lineLength]);
    memset(line.get(), fill, lineLength);

    const int result =
        unpackRow(static_cast<uint16_t>(length), packed.get(), line.get(), lineLength);
    const fuzz::Decoded expected = fuzz::referenceDecode(packed.get(), length, lineLength);

    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK((result == 1) == expected.ok);
    const size_t reached = expected.out.size();
    if (expected.ok) {
        // The row, then the line as it was.
        FUZZ_CHECK(reached == 0 || memcmp(line.get(), expected.out.data(), reached) == 0);
    } else {
        // A failed row may leave part of itself, never anything else.
        for (size_t i = 0; i < reached; ++i) {
            FUZZ_CHECK(line[i] == fill || line[i] == expected.out[i]);
        }
    }
    FUZZ_CHECK(allEqual(line.get() + reached, lineLength - reached, fill));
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
