/* SPDX-License-Identifier: MIT */
// A full reading of a CUT file for checkers: every record and every packed
// row, each fault named with its place. Pure: the caller supplies the bytes
// through a source and the scratch the walk needs.
#pragma once

#include "format/cut_format.h"

#include <stddef.h>
#include <stdint.h>

enum CutFault : uint8_t {
    CUT_FAULT_NONE = 0,
    // The file.
    CUT_FAULT_SHORT_HEADER, // fewer than 6 bytes
    CUT_FAULT_ZERO_WIDTH,   // header width 0
    CUT_FAULT_ZERO_HEIGHT,  // header height 0
    CUT_FAULT_RESERVED,     // header reserved word not 0
    CUT_FAULT_SHORT_LENGTH, // the file ends before or inside a record's length
    CUT_FAULT_EMPTY_RECORD, // a record length of 0
    CUT_FAULT_SHORT_RECORD, // the file ends inside a record's packed row
    // A packed row.
    CUT_FAULT_CLOSING_BYTE,         // the last byte is neither 0x00 nor 0x80
    CUT_FAULT_RUN_INTO_CLOSING,     // a run's value byte would be the closing byte
    CUT_FAULT_LITERAL_INTO_CLOSING, // a literal's bytes run onto the closing byte
    CUT_FAULT_RUN_PAST_WIDTH,       // a run reaches past the width
    CUT_FAULT_LITERAL_PAST_WIDTH,   // a literal reaches past the width
};

// The fault in words, without its place: "a run reaches past the width".
const char* cutFaultText(CutFault fault);

// True for the faults of a packed row, after which the walk can go on with
// the next record.
inline bool isRowFault(CutFault fault) {
    return fault >= CUT_FAULT_CLOSING_BYTE;
}

// True for the faults of the header, which belong to no row.
inline bool isHeaderFault(CutFault fault) {
    return fault >= CUT_FAULT_SHORT_HEADER && fault <= CUT_FAULT_RESERVED;
}

// True for the faults whose words go on with the width ("a run reaches past
// the width 320").
inline bool faultNamesWidth(CutFault fault) {
    return fault == CUT_FAULT_RUN_PAST_WIDTH || fault == CUT_FAULT_LITERAL_PAST_WIDTH;
}

// How a packed row ends.
enum CutRowEnding : uint8_t {
    CUT_ENDING_SINGLE = 0, // ... then the closing byte alone
    CUT_ENDING_DOUBLE,     // an empty literal group and then a zero closing byte: ... 00 00
};

struct RowCheck {
    CutFault fault;
    uint16_t offset; // within the packed row: the group at fault, or the closing byte
    uint16_t pixels; // pixels the row unpacks to (up to the fault)
    CutRowEnding ending;
};

// Reads a packed row as unpackRow does (same verdict on every input), and
// says why and where it fails. length is at least 1.
RowCheck checkPackedRow(uint16_t length, const uint8_t* packed, uint16_t width);

// The length of the same packed row closed by the single byte. A well-formed
// row whose last group is an empty literal followed by a zero closing byte
// (... 00 00) unpacks to the same pixels without that empty literal, whose 00
// then serves as the closing byte: its length is one less. Any other row
// keeps its length. Only the first length bytes of packed are read.
uint16_t singleByteEndingLength(uint16_t length, const uint8_t* packed, uint16_t width);
// The same, for a row of length bytes whose check (checkPackedRow) is at
// hand.
uint16_t singleByteEndingLength(uint16_t length, const RowCheck& check);

// What the walk found. Offsets are from the start of the file.
struct CutFileCheck {
    CutHeader header;        // as read (valid when the fault is not a header one)
    CutFault fault;          // the first fault, CUT_FAULT_NONE when there is none
    uint32_t faultRow;       // its row (record faults and row faults)
    uint64_t faultOffset;    // the byte at fault
    uint32_t goodRowsBefore; // rows that unpack, before the first fault
    uint32_t rowFaults;      // rows whose packed bytes do not unpack
    uint32_t shortRows;      // rows that unpack to fewer pixels than the width
    uint32_t singleEndings;  // rows ending with the closing byte alone
    uint32_t doubleEndings;  // rows ending 00 00
    uint64_t imageEnd;       // offset just past the last record read
    uint64_t trailingBytes;  // bytes after the last record (when all were read)
};

// The bytes of the file, in order: read(context, buffer, count) copies up to
// count bytes and returns how many; fewer than count only at the end.
struct CutByteSource {
    void* context;
    size_t (*read)(void* context, uint8_t* buffer, size_t count);
};

// Called for every row fault, with the row, the file offset of the fault and
// the row's reading.
struct CutRowFaultReport {
    void* context;
    void (*report)(void* context, uint32_t row, uint64_t offset, const RowCheck& check);
};

// Walks the whole file: header, every record, every packed row, then counts
// the bytes after the image. Row faults are reported and the walk goes on;
// any other fault ends it. record is scratch of 65535 bytes. Returns true
// when the file has no fault.
bool checkCutFile(CutByteSource source, uint8_t* record, CutFileCheck* result,
                  CutRowFaultReport report);
