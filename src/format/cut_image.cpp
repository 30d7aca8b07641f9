#include "format/cut_image.h"

#include <string.h>

namespace {

// Why a 6-byte header describes no image, and the byte at fault.
CutFault headerFault(const CutHeader& header, uint64_t* offset) {
    if (header.width == 0) {
        *offset = 0;
        return CUT_FAULT_ZERO_WIDTH;
    }
    if (header.height == 0) {
        *offset = 2;
        return CUT_FAULT_ZERO_HEIGHT;
    }
    *offset = 4;
    return CUT_FAULT_RESERVED;
}

CutDecodeResult endEarly(CutDecodeResult result, CutDecodeEnd end, CutFault fault,
                         uint64_t offset) {
    result.end = end;
    result.fault = fault;
    result.faultOffset = offset;
    return result;
}

// One record of the file, found at offset.
struct Record {
    CutFault fault; // CUT_FAULT_NONE when the record is whole
    uint64_t faultOffset;
    const uint8_t* packed;
    uint16_t length;
};

Record readRecord(const uint8_t* file, size_t size, uint64_t offset) {
    if (size - offset < CUT_LENGTH_SIZE) {
        return {CUT_FAULT_SHORT_LENGTH, offset, nullptr, 0};
    }
    const uint16_t length = readWord16(file + offset);
    if (length == 0) {
        return {CUT_FAULT_EMPTY_RECORD, offset, nullptr, 0};
    }
    const uint64_t packedAt = offset + CUT_LENGTH_SIZE;
    if (size - packedAt < length) {
        return {CUT_FAULT_SHORT_RECORD, size, nullptr, 0};
    }
    return {CUT_FAULT_NONE, 0, file + packedAt, length};
}

// The record walk every decode shares: each record read and unpacked into
// the line lineFor(y) gives (null to stop), then delivered by deliver(y,
// line), until the first bad one.
template <class LineFor, class Deliver>
CutDecodeResult walkRecords(const uint8_t* file, size_t size, LineFor&& lineFor,
                            Deliver&& deliver) {
    CutDecodeResult result{};
    if (size < CUT_HEADER_SIZE) {
        return endEarly(result, CUT_DECODE_NO_IMAGE, CUT_FAULT_SHORT_HEADER, 0);
    }
    if (!parseCutHeader(file, &result.header)) {
        uint64_t offset = 0;
        const CutFault fault = headerFault(result.header, &offset);
        return endEarly(result, CUT_DECODE_NO_IMAGE, fault, offset);
    }
    const uint16_t width = result.header.width;
    uint64_t offset = CUT_HEADER_SIZE;
    result.imageEnd = offset;
    for (uint32_t y = 0; y < result.header.height; ++y) {
        uint8_t* target = lineFor(y);
        if (target == nullptr) {
            return endEarly(result, CUT_DECODE_STOPPED, CUT_FAULT_NONE, 0);
        }
        const Record record = readRecord(file, size, offset);
        if (record.fault != CUT_FAULT_NONE) {
            return endEarly(result, CUT_DECODE_BAD_ROW, record.fault, record.faultOffset);
        }
        if (!unpackRow(record.length, record.packed, target, width)) {
            const RowCheck check = checkPackedRow(record.length, record.packed, width);
            return endEarly(result, CUT_DECODE_BAD_ROW, check.fault,
                            offset + CUT_LENGTH_SIZE + check.offset);
        }
        offset += CUT_LENGTH_SIZE + record.length;
        result.imageEnd = offset;
        result.rows = y + 1;
        if (!deliver(y, target)) {
            return endEarly(result, CUT_DECODE_STOPPED, CUT_FAULT_NONE, 0);
        }
    }
    result.end = CUT_DECODE_COMPLETE;
    return result;
}

} // namespace

bool readCutImageHeader(const uint8_t* file, size_t size, CutHeader* header) {
    *header = CutHeader{};
    return size >= CUT_HEADER_SIZE && parseCutHeader(file, header);
}

CutDecodeResult decodeCutRows(const uint8_t* file, size_t size, uint8_t* line, CutRowSink sink) {
    CutHeader header{};
    if (readCutImageHeader(file, size, &header)) {
        memset(line, 0, header.width);
    }
    return walkRecords(
        file, size, [line](uint32_t) { return line; },
        [&](uint32_t y, const uint8_t* row) {
            return sink.row(sink.context, y, row, header.width);
        });
}

CutDecodeResult decodeCutImage(const uint8_t* file, size_t size, uint8_t* pixels, size_t stride,
                               size_t pixelsSize) {
    CutHeader header{};
    readCutImageHeader(file, size, &header);
    const size_t width = header.width;
    // Each row starts as the row above it left the line (the first as zeros)
    // and is unpacked over that, in place.
    auto line = [&](uint32_t y) -> uint8_t* {
        const size_t at = static_cast<size_t>(y) * stride;
        if (stride < width || at > pixelsSize || pixelsSize - at < width) {
            return nullptr;
        }
        uint8_t* row = pixels + at;
        if (y == 0) {
            memset(row, 0, width);
        } else {
            memcpy(row, row - stride, width);
        }
        return row;
    };
    return walkRecords(file, size, line, [](uint32_t, const uint8_t*) { return true; });
}

uint64_t maxCutFileSize(uint32_t width, uint32_t height) {
    return CUT_HEADER_SIZE + static_cast<uint64_t>(height) * maxCutRecordSize(width);
}

uint32_t encodeCutRecord(const uint8_t* pixels, uint32_t width, CutRowClosing closing,
                         uint8_t* record, size_t capacity) {
    if (!isSavableSize(width, 1) || capacity < CUT_LENGTH_SIZE + 1) {
        return 0;
    }
    const size_t room = capacity - CUT_LENGTH_SIZE;
    const uint32_t packedSize = room > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(room);
    uint16_t length = 0;
    if (packRow(width, pixels, record + CUT_LENGTH_SIZE, packedSize, &length) != FLT_OK) {
        return 0;
    }
    if (closing == CUT_CLOSE_SINGLE) {
        length =
            singleByteEndingLength(length, record + CUT_LENGTH_SIZE, static_cast<uint16_t>(width));
    }
    writeWord16(record, length);
    return CUT_LENGTH_SIZE + length;
}

CutEncodeResult encodeCutImage(const uint8_t* pixels, size_t stride, uint32_t width,
                               uint32_t height, CutRowClosing closing, uint8_t* out,
                               uint64_t capacity) {
    if (!isSavableSize(width, height)) {
        return {CUT_ENCODE_BAD_SIZE, 0};
    }
    if (capacity < CUT_HEADER_SIZE) {
        return {CUT_ENCODE_NO_ROOM, 0};
    }
    writeCutHeader(out, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    uint64_t size = CUT_HEADER_SIZE;
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t written =
            encodeCutRecord(pixels + static_cast<size_t>(y) * stride, width, closing, out + size,
                            static_cast<size_t>(capacity - size));
        if (written == 0) {
            return {CUT_ENCODE_NO_ROOM, 0};
        }
        size += written;
    }
    return {CUT_ENCODE_OK, size};
}

size_t closeCutRowsWithSingleByte(uint8_t* file, size_t size) {
    CutHeader header{};
    if (!readCutImageHeader(file, size, &header)) {
        return 0;
    }
    // First every record is proved whole and well formed, so that a file the
    // walk would stop in is left as it was.
    uint64_t offset = CUT_HEADER_SIZE;
    for (uint32_t y = 0; y < header.height; ++y) {
        const Record record = readRecord(file, size, offset);
        if (record.fault != CUT_FAULT_NONE ||
            checkPackedRow(record.length, record.packed, header.width).fault != CUT_FAULT_NONE) {
            return 0;
        }
        offset += CUT_LENGTH_SIZE + record.length;
    }
    size_t readOffset = CUT_HEADER_SIZE;
    size_t writeOffset = CUT_HEADER_SIZE;
    for (uint32_t y = 0; y < header.height; ++y) {
        const Record record = readRecord(file, size, readOffset);
        const uint16_t single = singleByteEndingLength(record.length, record.packed, header.width);
        // The record moves down (or stays): memmove keeps its bytes while
        // the copy overlaps.
        memmove(file + writeOffset + CUT_LENGTH_SIZE, record.packed, single);
        writeWord16(file + writeOffset, single);
        readOffset += CUT_LENGTH_SIZE + record.length;
        writeOffset += CUT_LENGTH_SIZE + single;
    }
    // Whatever followed the image follows it still.
    memmove(file + writeOffset, file + readOffset, size - readOffset);
    return writeOffset + (size - readOffset);
}

namespace {

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

int chooseCaseVariant(const char* wanted, const char* const* names, size_t count) {
    int best = -1;
    for (size_t i = 0; i < count; ++i) {
        if (equalIgnoringAsciiCase(names[i], wanted) &&
            (best < 0 || strcmp(names[i], names[best]) < 0)) {
            best = static_cast<int>(i);
        }
    }
    return best;
}
