// SPDX-License-Identifier: MIT
#include "format/cut_check.h"
#include "format/record_walk.h"

// Reads packed rows without unpacking them and reports the first thing wrong and where it lies.
// checkCutFile has the record walk hand each record to CheckRows, which runs checkPackedRow on it
// and adds the verdict to the shared CutFileCheck. A bad row is counted and the walk goes on,
// while a header or record fault ends it. Both kinds pass through endWith, so the earliest fault
// is the one kept. The length functions use the same row verdict to tell whether a row can lose
// its last byte.
const char* cutFaultText(CutFault fault) {
    switch (fault) {
    case CUT_FAULT_NONE:
        return "no fault";
    case CUT_FAULT_SHORT_HEADER:
        return "the file is shorter than its 6-byte header";
    case CUT_FAULT_ZERO_WIDTH:
        return "the header's width is 0";
    case CUT_FAULT_ZERO_HEIGHT:
        return "the header's height is 0";
    case CUT_FAULT_RESERVED:
        return "the header's reserved word is not 0";
    case CUT_FAULT_SHORT_LENGTH:
        return "the file ends before the row's record length";
    case CUT_FAULT_EMPTY_RECORD:
        return "the row's record is empty (length 0)";
    case CUT_FAULT_SHORT_RECORD:
        return "the file ends inside the row's record";
    case CUT_FAULT_CLOSING_BYTE:
        return "the row's last byte is neither 00 nor 80";
    case CUT_FAULT_RUN_INTO_CLOSING:
        return "a run's value byte would be the row's closing byte";
    case CUT_FAULT_LITERAL_INTO_CLOSING:
        return "a literal runs onto the row's closing byte";
    case CUT_FAULT_RUN_PAST_WIDTH:
        return "a run reaches past the width";
    case CUT_FAULT_LITERAL_PAST_WIDTH:
        return "a literal reaches past the width";
    }
    return "unknown fault";
}

RowCheck checkPackedRow(uint16_t length, const uint8_t* packed, uint16_t width) {
    RowCheck check{CUT_FAULT_NONE, 0, 0, CUT_ENDING_SINGLE};
    // The length must be at least 1, or this wraps round and the next line reads far outside the
    // row.
    const uint32_t close = length - 1u;
    if (packed[close] != 0x00 && packed[close] != 0x80) {
        check.fault = CUT_FAULT_CLOSING_BYTE;
        check.offset = static_cast<uint16_t>(close);
        return check;
    }
    uint32_t k = 0;
    uint32_t pixels = 0;
    // Tracks groups, not bytes: in 02 05 00 00 the first 00 belongs to the literal, so the ending
    // is single, while 01 05 00 00 ends with an empty literal and is double.
    bool lastWasEmptyLiteral = false;
    while (k < close) {
        const uint8_t c = packed[k];
        const uint32_t n = c & 0x7Fu;
        if (c & 0x80) {
            if (k + 1 == close) {
                check.fault = CUT_FAULT_RUN_INTO_CLOSING;
                break;
            }
            if (pixels + n > width) {
                check.fault = CUT_FAULT_RUN_PAST_WIDTH;
                break;
            }
            k += 2;
        } else {
            // Which comes first decides the verdict's words: the closing byte
            // or the width.
            const uint32_t room = close - 1 - k; // bytes before the closing byte
            // Cannot wrap, because no group is accepted that takes pixels above width.
            const uint32_t fits = width - pixels;
            // When a literal overruns both limits, the one reached first is named. With 3 bytes of
            // room and n 5, a width of 4 gives the closing-byte fault and a width of 2 the width
            // fault. Past both tests n is within room and fits, so k never steps over close.
            if (n > room && (n <= fits || room < fits)) {
                check.fault = CUT_FAULT_LITERAL_INTO_CLOSING;
                break;
            }
            if (n > fits) {
                check.fault = CUT_FAULT_LITERAL_PAST_WIDTH;
                break;
            }
            k += 1 + n;
        }
        pixels += n;
        lastWasEmptyLiteral = c == 0x00;
    }
    check.pixels = static_cast<uint16_t>(pixels);
    // On a fault k still points at the control byte of the group that failed.
    check.offset = static_cast<uint16_t>(check.fault == CUT_FAULT_NONE ? close : k);
    check.ending = lastWasEmptyLiteral && packed[close] == 0x00 && close >= 1 && k == close
                       ? CUT_ENDING_DOUBLE
                       : CUT_ENDING_SINGLE;
    return check;
}

uint16_t singleByteEndingLength(uint16_t length, const uint8_t* packed, uint16_t width) {
    // An empty row has no closing byte for checkPackedRow to read.
    if (length == 0) {
        return 0;
    }
    return singleByteEndingLength(length, checkPackedRow(length, packed, width));
}

uint16_t singleByteEndingLength(uint16_t length, const RowCheck& check) {
    return check.fault == CUT_FAULT_NONE && check.ending == CUT_ENDING_DOUBLE
               ? static_cast<uint16_t>(length - 1)
               : length;
}

namespace {

// Keeps the first fault and ignores later ones, so a bad row still stands when a record fault ends
// the walk. Returns false so that callers can return it directly.
bool endWith(CutFileCheck* result, CutFault fault, uint32_t row, uint64_t offset) {
    if (result->fault == CUT_FAULT_NONE) {
        result->fault = fault;
        result->faultRow = row;
        result->faultOffset = offset;
    }
    return false;
}

// Every packed row read and counted; a row fault is reported and the walk
// goes on.
struct CheckRows {
    CutFileCheck* result;
    CutRowFaultReport report;

    bool begin(uint32_t) { return true; }

    bool row(uint32_t y, const uint8_t* packed, uint16_t length, uint64_t offset) {
        const uint64_t packedAt = offset + CUT_LENGTH_SIZE;
        const RowCheck check = checkPackedRow(length, packed, result->header.width);
        if (check.fault != CUT_FAULT_NONE) {
            ++result->rowFaults;
            endWith(result, check.fault, y, packedAt + check.offset);
            if (report.report != nullptr) {
                report.report(report.context, y, packedAt + check.offset, check);
            }
            // Returning true keeps the walk going; a faulty row adds nothing to the short-row or
            // ending counts.
            return true;
        }
        if (result->fault == CUT_FAULT_NONE) {
            ++result->goodRowsBefore;
        }
        if (check.pixels < result->header.width) {
            ++result->shortRows;
        }
        ++(check.ending == CUT_ENDING_DOUBLE ? result->doubleEndings : result->singleEndings);
        return true;
    }
};

} // namespace

bool checkCutFile(CutByteSource source, uint8_t* record, CutFileCheck* result,
                  CutRowFaultReport report) {
    *result = CutFileCheck{};
    SourceRecords records(source, record);
    CheckRows rows{result, report};
    const CutWalkEnd end = walkCutRecords(records, &result->header, rows);
    if (end.fault == CUT_FAULT_SHORT_HEADER || isHeaderFault(end.fault)) {
        return endWith(result, end.fault, 0, end.faultOffset);
    }
    // Set before the fault test, so a file cut short still tells where its readable records end.
    result->imageEnd = end.end;
    if (end.fault != CUT_FAULT_NONE) {
        return endWith(result, end.fault, end.row, end.faultOffset);
    }
    result->trailingBytes = records.rest(end.end);
    // A walk that reached the end may still have met bad rows, so the stored fault decides.
    return result->fault == CUT_FAULT_NONE;
}
