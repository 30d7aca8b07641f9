/* SPDX-License-Identifier: MIT */
// The record walk of the format core: the header, then one record per row,
// each a length word and that many bytes of packed row, until the first
// record that is missing, empty or cut short. The whole-image decode and the
// checker both walk through here, over bytes in memory or from a source.
// Private to src/format.
#pragma once

#include "format/cut_check.h"
#include "format/cut_format.h"

#include <stddef.h>
#include <stdint.h>

// One record as read.
struct CutRecord {
    CutFault fault;       // CUT_FAULT_NONE when it is whole
    uint64_t faultOffset; // the byte at fault
    uint64_t end;         // offset just past what was read of it
    const uint8_t* packed;
    uint16_t length;
};

// The records of a file in memory, read in place.
class MemoryRecords {
  public:
    MemoryRecords(const uint8_t* file, size_t size) : file_(file), size_(size) {}

    bool header(uint8_t bytes[CUT_HEADER_SIZE]) {
        if (size_ < CUT_HEADER_SIZE) {
            return false;
        }
        for (size_t i = 0; i < CUT_HEADER_SIZE; ++i) {
            bytes[i] = file_[i];
        }
        return true;
    }

    // The record at offset.
    CutRecord next(uint64_t offset) const {
        if (size_ - offset < CUT_LENGTH_SIZE) {
            return {CUT_FAULT_SHORT_LENGTH, offset, offset, nullptr, 0};
        }
        const uint16_t length = readWord16(file_ + offset);
        const uint64_t packedAt = offset + CUT_LENGTH_SIZE;
        if (!isRecordLength(length)) {
            return {CUT_FAULT_EMPTY_RECORD, offset, packedAt, nullptr, 0};
        }
        if (size_ - packedAt < length) {
            return {CUT_FAULT_SHORT_RECORD, size_, size_, nullptr, 0};
        }
        return {CUT_FAULT_NONE, 0, packedAt + length, file_ + packedAt, length};
    }

    // Bytes after offset.
    uint64_t rest(uint64_t offset) const { return size_ - offset; }

  private:
    const uint8_t* file_;
    size_t size_;
};

// The records of a file read in order from a source, each into scratch of
// 65535 bytes.
class SourceRecords {
  public:
    SourceRecords(CutByteSource source, uint8_t* scratch) : source_(source), scratch_(scratch) {}

    bool header(uint8_t bytes[CUT_HEADER_SIZE]) {
        return source_.read(source_.context, bytes, CUT_HEADER_SIZE) == CUT_HEADER_SIZE;
    }

    // The record at offset, which is where the source stands.
    CutRecord next(uint64_t offset) {
        uint8_t lengthBytes[CUT_LENGTH_SIZE];
        if (source_.read(source_.context, lengthBytes, CUT_LENGTH_SIZE) != CUT_LENGTH_SIZE) {
            return {CUT_FAULT_SHORT_LENGTH, offset, offset, nullptr, 0};
        }
        const uint16_t length = readWord16(lengthBytes);
        const uint64_t packedAt = offset + CUT_LENGTH_SIZE;
        if (!isRecordLength(length)) {
            return {CUT_FAULT_EMPTY_RECORD, offset, packedAt, nullptr, 0};
        }
        const size_t got = source_.read(source_.context, scratch_, length);
        if (got != length) {
            return {CUT_FAULT_SHORT_RECORD, packedAt + got, packedAt + got, nullptr, 0};
        }
        return {CUT_FAULT_NONE, 0, packedAt + length, scratch_, length};
    }

    // Bytes left in the source.
    uint64_t rest(uint64_t) {
        uint64_t count = 0;
        for (size_t got; (got = source_.read(source_.context, scratch_, 0xFFFF)) != 0;) {
            count += got;
        }
        return count;
    }

  private:
    CutByteSource source_;
    uint8_t* scratch_;
};

// How a walk ended.
struct CutWalkEnd {
    CutFault fault;       // the header's or a record's, CUT_FAULT_NONE otherwise
    uint32_t row;         // the record's row
    uint64_t faultOffset; // the byte at fault
    uint64_t end;         // offset just past what was read of the records
    bool stopped;         // the rows asked to stop
};

// Why a 6-byte header describes no image, and the byte at fault.
inline CutFault headerFault(const CutHeader& header, uint64_t* offset) {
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

// Walks the header into *header and every record after it. rows.begin(y)
// is asked before row y's record is read, rows.row(y, packed, length,
// offset) given each whole record (offset: its length word's); either
// returning false stops the walk.
template <class Records, class Rows>
CutWalkEnd walkCutRecords(Records& records, CutHeader* header, Rows& rows) {
    *header = CutHeader{};
    uint8_t headerBytes[CUT_HEADER_SIZE];
    if (!records.header(headerBytes)) {
        return {CUT_FAULT_SHORT_HEADER, 0, 0, 0, false};
    }
    if (!parseCutHeader(headerBytes, header)) {
        uint64_t offset = 0;
        const CutFault fault = headerFault(*header, &offset);
        return {fault, 0, offset, 0, false};
    }
    uint64_t offset = CUT_HEADER_SIZE;
    for (uint32_t y = 0; y < header->height; ++y) {
        if (!rows.begin(y)) {
            return {CUT_FAULT_NONE, y, 0, offset, true};
        }
        const CutRecord record = records.next(offset);
        if (record.fault != CUT_FAULT_NONE) {
            return {record.fault, y, record.faultOffset, record.end, false};
        }
        if (!rows.row(y, record.packed, record.length, offset)) {
            return {CUT_FAULT_NONE, y, 0, record.end, true};
        }
        offset = record.end;
    }
    return {CUT_FAULT_NONE, header->height, 0, offset, false};
}
