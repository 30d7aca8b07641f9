/* SPDX-License-Identifier: MIT */
// The whole-image decode written one row at a time from the format's rules,
// for the tests of decodeCutImage (the unit tests and the image fuzz
// target): the records walked one by one, each row carried from the row
// above (the first from zeros) and unpacked over it by the byte-by-byte
// decoder, up to the first record that is missing, empty, cut short or does
// not unpack. The row at fault holds the row above and what unpackRow with
// the given kernel leaves of it; the rows after it keep what they held. The
// fault's kind and place are the checker's (checkPackedRow), which the
// decoder fuzz target holds to the same rules.
#pragma once

#include "format/cut_check.h"
#include "format/cut_format.h"
#include "format/cut_image.h"
#include "format/unpack_kernels.h"
#include "row_cases.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace imageref {

struct Decoded {
    CutDecodeEnd end;
    uint32_t rows;
    CutFault fault;
    uint64_t faultOffset;
    uint64_t imageEnd;
};

// Decodes file into pixels (which hold what the caller's buffer holds
// before the decode) as decodeCutImage(file, size, pixels, stride,
// pixels.size()) must.
inline Decoded decodeImage(const uint8_t* file, size_t size, std::vector<uint8_t>& pixels,
                           size_t stride, UnpackKernel kernel) {
    Decoded d{CUT_DECODE_NO_IMAGE, 0, CUT_FAULT_SHORT_HEADER, 0, 0};
    CutHeader header{};
    if (!readCutImageHeader(file, size, &header)) {
        // What the header fault is, is the header tests' business.
        d.fault = CUT_FAULT_NONE;
        return d;
    }
    const size_t width = header.width;
    auto word = [&](uint64_t at) { return static_cast<uint16_t>(file[at] | file[at + 1] << 8); };
    auto endWith = [&](CutDecodeEnd end, CutFault fault, uint64_t offset) {
        d.end = end;
        d.fault = fault;
        d.faultOffset = offset;
        return d;
    };
    d.imageEnd = CUT_HEADER_SIZE;
    uint64_t offset = CUT_HEADER_SIZE;
    for (uint32_t y = 0; y < header.height; ++y) {
        const size_t at = size_t{y} * stride;
        if (stride < width || at > pixels.size() || pixels.size() - at < width) {
            return endWith(CUT_DECODE_STOPPED, CUT_FAULT_NONE, 0);
        }
        // The row starts as the row above left it.
        rowcases::Bytes line(width, 0);
        if (y != 0) {
            memcpy(line.data(), pixels.data() + at - stride, width);
        }
        auto keep = [&] { memcpy(pixels.data() + at, line.data(), width); };
        if (size - offset < CUT_LENGTH_SIZE) {
            keep();
            return endWith(CUT_DECODE_BAD_ROW, CUT_FAULT_SHORT_LENGTH, offset);
        }
        const uint16_t length = word(offset);
        if (length == 0) {
            keep();
            return endWith(CUT_DECODE_BAD_ROW, CUT_FAULT_EMPTY_RECORD, offset);
        }
        if (size - offset - CUT_LENGTH_SIZE < length) {
            keep();
            return endWith(CUT_DECODE_BAD_ROW, CUT_FAULT_SHORT_RECORD, size);
        }
        const uint8_t* packed = file + offset + CUT_LENGTH_SIZE;
        const rowcases::Bytes bytes(packed, packed + length);
        rowcases::Bytes unpacked = line;
        if (rowcases::referenceUnpack(bytes, unpacked) != 1) {
            unpackRowWith(kernel, length, packed, line.data(), static_cast<uint16_t>(width));
            keep();
            const RowCheck check = checkPackedRow(length, packed, static_cast<uint16_t>(width));
            return endWith(CUT_DECODE_BAD_ROW, check.fault,
                           offset + CUT_LENGTH_SIZE + check.offset);
        }
        line = unpacked;
        keep();
        offset += CUT_LENGTH_SIZE + length;
        d.rows = y + 1;
        d.imageEnd = offset;
    }
    return endWith(CUT_DECODE_COMPLETE, CUT_FAULT_NONE, 0);
}

// The decoder kernels this CPU runs.
inline std::vector<UnpackKernel> runningKernels() {
    std::vector<UnpackKernel> runs;
    for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
        if (unpackKernelRuns(kernel)) {
            runs.push_back(kernel);
        }
    }
    return runs;
}

} // namespace imageref
