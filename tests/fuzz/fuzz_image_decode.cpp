// SPDX-License-Identifier: MIT
// decodeCutImage on arbitrary CUT files, with every decoder kernel the CPU
// runs, against the same decode done one row at a time by the byte-by-byte
// decoder (tests/support/image_reference.h): the result, every byte of the
// pixel buffer (rows, the bytes between them, the rows not reached) and the
// file left as it was. The file and the pixels are heap blocks of exactly
// their sizes, so a read or write one byte past either is caught.
//
// Input: a control byte, then the CUT file. The control byte's low three
// bits add that many bytes between rows; bit 3 leaves the buffer half a row
// short of its last row; bit 4 gives it room for only two rows.
#include "format/cut_image.h"
#include "format/unpack_kernels.h"
#include "fuzz_support.h"
#include "image_reference.h"

#include <string.h>

#include <memory>
#include <vector>

namespace {

// The most pixel bytes a run gives the decode, so that a header of 65535 x
// 65535 stays quick: the rows that do not fit end it as STOPPED.
constexpr size_t MAX_ROOM = size_t{4} << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const size_t fileSize = size - 1;
    std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize == 0 ? 1 : fileSize]);
    if (fileSize != 0) {
        memcpy(file.get(), data + 1, fileSize);
    }
    CutHeader header{};
    const bool image = readCutImageHeader(file.get(), fileSize, &header);
    const size_t width = image ? header.width : 1;
    const size_t stride = width + (control & 7);
    size_t rows = image ? header.height : 1;
    if (control & 0x10) {
        rows = rows < 2 ? rows : 2;
    }
    if (rows * stride > MAX_ROOM) {
        rows = MAX_ROOM / stride;
    }
    size_t room = rows == 0 ? 0 : (rows - 1) * stride + width;
    if ((control & 0x08) && room > width / 2) {
        room -= width / 2 + 1;
    }
    std::vector<uint8_t> start(room);
    for (size_t i = 0; i < room; ++i) {
        start[i] = static_cast<uint8_t>(control + i * 11 + (i >> 8));
    }
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[room == 0 ? 1 : room]);
    for (const UnpackKernel kernel : imageref::runningKernels()) {
        std::vector<uint8_t> expected = start;
        const imageref::Decoded want =
            imageref::decodeImage(file.get(), fileSize, expected, stride, kernel);
        if (room != 0) {
            memcpy(pixels.get(), start.data(), room);
        }
        const CutDecodeResult got =
            decodeCutImageWith(kernel, file.get(), fileSize, pixels.get(), stride, room);
        FUZZ_CHECK(got.end == want.end);
        if (want.end != CUT_DECODE_NO_IMAGE) {
            FUZZ_CHECK(got.rows == want.rows);
            FUZZ_CHECK(got.fault == want.fault);
            FUZZ_CHECK(got.faultOffset == want.faultOffset);
            FUZZ_CHECK(got.imageEnd == want.imageEnd);
            FUZZ_CHECK(room == 0 || memcmp(pixels.get(), expected.data(), room) == 0);
        }
    }
    // The file is read only.
    FUZZ_CHECK(fileSize == 0 || memcmp(file.get(), data + 1, fileSize) == 0);
    return 0;
}
