// SPDX-License-Identifier: MIT
#include "format/cut_image.h"
#include "format/record_walk.h"
#include "format/unpack_kernels.h"

#include <string.h>

namespace {

CutDecodeResult endEarly(CutDecodeResult result, CutDecodeEnd end, CutFault fault,
                         uint64_t offset) {
    result.end = end;
    result.fault = fault;
    result.faultOffset = offset;
    return result;
}

// The rows of a decode: each record unpacked into the line lineFor(y) gives
// (null to stop), then delivered by deliver(y, line).
template <class LineFor, class Deliver> struct DecodeRows {
    LineFor& lineFor;
    Deliver& deliver;
    CutDecodeResult& result;
    uint8_t* target = nullptr;
    RowCheck bad{};
    uint64_t badOffset = 0;
    bool badRow = false;

    bool begin(uint32_t y) {
        target = lineFor(y);
        return target != nullptr;
    }

    bool row(uint32_t y, const uint8_t* packed, uint16_t length, uint64_t offset) {
        const uint16_t width = result.header.width;
        if (!unpackRow(length, packed, target, width)) {
            bad = checkPackedRow(length, packed, width);
            badOffset = offset + CUT_LENGTH_SIZE + bad.offset;
            badRow = true;
            return false;
        }
        result.imageEnd = offset + CUT_LENGTH_SIZE + length;
        result.rows = y + 1;
        return deliver(y, target);
    }
};

// The result of a decode from how its walk ended and the bad row, if any.
CutDecodeResult decodeEnd(CutDecodeResult result, const CutWalkEnd& end, bool badRow,
                          const RowCheck& bad, uint64_t badOffset) {
    if (end.fault == CUT_FAULT_SHORT_HEADER || isHeaderFault(end.fault)) {
        return endEarly(result, CUT_DECODE_NO_IMAGE, end.fault, end.faultOffset);
    }
    if (result.rows == 0) {
        result.imageEnd = CUT_HEADER_SIZE;
    }
    if (badRow) {
        return endEarly(result, CUT_DECODE_BAD_ROW, bad.fault, badOffset);
    }
    if (end.fault != CUT_FAULT_NONE) {
        return endEarly(result, CUT_DECODE_BAD_ROW, end.fault, end.faultOffset);
    }
    if (end.stopped) {
        return endEarly(result, CUT_DECODE_STOPPED, CUT_FAULT_NONE, 0);
    }
    result.end = CUT_DECODE_COMPLETE;
    return result;
}

// The record walk every decode shares, stopping at the first bad record.
template <class LineFor, class Deliver>
CutDecodeResult walkRecords(const uint8_t* file, size_t size, LineFor&& lineFor,
                            Deliver&& deliver) {
    CutDecodeResult result{};
    MemoryRecords records(file, size);
    DecodeRows<LineFor, Deliver> rows{lineFor, deliver, result};
    const CutWalkEnd end = walkCutRecords(records, &result.header, rows);
    return decodeEnd(result, end, rows.badRow, rows.bad, rows.badOffset);
}

// The rows of a whole-image decode into pixels. Each row is as the row above
// it left the line (the first as zeros) with the row's pixels over it. The
// decode unpacks each row straight into its place, then fills it past its
// pixels from the row above: the whole row is not copied down first, a
// second pass over every row's memory, and the wide kernels keep nothing
// aside for the bytes they store past the row (docs/performance.md). A row
// that does not unpack is done again over the row above, as unpackRow does
// it, so that it holds what a load's line would; the rows after it keep
// what they held.
struct ImageRows {
    uint8_t* pixels;
    size_t stride;
    size_t pixelsSize;
    UnpackKernel kernel;
    CutDecodeResult& result;
    RowCheck bad{};
    uint64_t badOffset = 0;
    bool badRow = false;

    uint16_t width() const { return result.header.width; }

    // Row y's place in pixels, null when it does not fit.
    uint8_t* rowAt(uint32_t y) const {
        const size_t at = static_cast<size_t>(y) * stride;
        if (stride < width() || at > pixelsSize || pixelsSize - at < width()) {
            return nullptr;
        }
        return pixels + at;
    }

    // Row y from its pixel from on as the row above left it.
    void carry(uint32_t y, uint32_t from) {
        uint8_t* const line = rowAt(y);
        if (from >= width()) {
            return;
        }
        if (y == 0) {
            memset(line + from, 0, width() - from);
        } else {
            memcpy(line + from, line - stride + from, width() - from);
        }
    }

    bool begin(uint32_t y) { return rowAt(y) != nullptr; }

    bool row(uint32_t y, const uint8_t* packed, uint16_t length, uint64_t offset) {
        uint8_t* const line = rowAt(y);
        uint32_t unpacked = 0;
        if (!unpackRowCounting(kernel, length, packed, line, width(), UNPACK_ANY_PAST, &unpacked)) {
            carry(y, 0);
            unpackRowWith(kernel, length, packed, line, width());
            bad = checkPackedRow(length, packed, width());
            badOffset = offset + CUT_LENGTH_SIZE + bad.offset;
            badRow = true;
            return false;
        }
        carry(y, unpacked);
        result.imageEnd = offset + CUT_LENGTH_SIZE + length;
        result.rows = y + 1;
        return true;
    }
};

// Every record whole and every packed row well formed.
struct ProveRows {
    uint16_t width;
    bool begin(uint32_t) { return true; }
    bool row(uint32_t, const uint8_t* packed, uint16_t length, uint64_t) {
        return checkPackedRow(length, packed, width).fault == CUT_FAULT_NONE;
    }
};

// Each record moved down to writeOffset, closed by the single byte.
struct SingleByteRows {
    uint8_t* file;
    uint16_t width;
    uint64_t writeOffset;
    bool begin(uint32_t) { return true; }
    bool row(uint32_t, const uint8_t* packed, uint16_t length, uint64_t) {
        const uint16_t single = singleByteEndingLength(length, packed, width);
        // The record moves down (or stays): memmove keeps its bytes while
        // the copy overlaps.
        memmove(file + writeOffset + CUT_LENGTH_SIZE, packed, single);
        writeWord16(file + writeOffset, single);
        writeOffset += CUT_LENGTH_SIZE + single;
        return true;
    }
};

// The header as parsed, then each record checked, closed by the single
// byte and written to a sink.
struct SingleByteCopy {
    CutByteSink sink;
    const CutHeader* header;
    bool begin(uint32_t y) {
        if (y != 0) {
            return true;
        }
        uint8_t bytes[CUT_HEADER_SIZE];
        writeCutHeader(bytes, header->width, header->height);
        return sink.write(sink.context, bytes, CUT_HEADER_SIZE);
    }
    bool row(uint32_t, const uint8_t* packed, uint16_t length, uint64_t) {
        const RowCheck check = checkPackedRow(length, packed, header->width);
        if (check.fault != CUT_FAULT_NONE) {
            return false;
        }
        const uint16_t single = singleByteEndingLength(length, check);
        uint8_t lengthBytes[CUT_LENGTH_SIZE];
        writeWord16(lengthBytes, single);
        return sink.write(sink.context, lengthBytes, CUT_LENGTH_SIZE) &&
               sink.write(sink.context, packed, single);
    }
};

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

CutDecodeResult decodeCutImageWith(UnpackKernel kernel, const uint8_t* file, size_t size,
                                   uint8_t* pixels, size_t stride, size_t pixelsSize) {
    CutDecodeResult result{};
    MemoryRecords records(file, size);
    ImageRows rows{pixels, stride, pixelsSize, kernel, result};
    const CutWalkEnd end = walkCutRecords(records, &result.header, rows);
    // A record missing, empty or cut short: its row was begun (it fits), and
    // holds the row above it, as every row does before it is unpacked.
    if (!rows.badRow && end.fault != CUT_FAULT_NONE && !isHeaderFault(end.fault) &&
        end.fault != CUT_FAULT_SHORT_HEADER) {
        rows.carry(end.row, 0);
    }
    return decodeEnd(result, end, rows.badRow, rows.bad, rows.badOffset);
}

CutDecodeResult decodeCutImage(const uint8_t* file, size_t size, uint8_t* pixels, size_t stride,
                               size_t pixelsSize) {
    return decodeCutImageWith(bestUnpackKernel(), file, size, pixels, stride, pixelsSize);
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
    if (packRow(width, pixels, record + CUT_LENGTH_SIZE, packedSize, &length) != PACK_OK) {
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
    // walk would stop in is left as it was. Records only get shorter, so the
    // rewrite reads each before anything is written over it.
    MemoryRecords records(file, size);
    ProveRows prove{header.width};
    const CutWalkEnd proved = walkCutRecords(records, &header, prove);
    if (proved.fault != CUT_FAULT_NONE || proved.stopped) {
        return 0;
    }
    SingleByteRows rewrite{file, header.width, CUT_HEADER_SIZE};
    const uint64_t readEnd = walkCutRecords(records, &header, rewrite).end;
    // Whatever followed the image follows it still.
    memmove(file + rewrite.writeOffset, file + readEnd, static_cast<size_t>(size - readEnd));
    return static_cast<size_t>(rewrite.writeOffset + (size - readEnd));
}

bool copyCutRowsWithSingleByte(CutByteSource source, uint8_t* scratch, CutByteSink sink) {
    SourceRecords records(source, scratch);
    CutHeader header{};
    SingleByteCopy rows{sink, &header};
    const CutWalkEnd end = walkCutRecords(records, &header, rows);
    return end.fault == CUT_FAULT_NONE && !end.stopped;
}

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
