#include "format/cut_check.h"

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
    const uint32_t close = length - 1u;
    if (packed[close] != 0x00 && packed[close] != 0x80) {
        check.fault = CUT_FAULT_CLOSING_BYTE;
        check.offset = static_cast<uint16_t>(close);
        return check;
    }
    uint32_t k = 0;
    uint32_t pixels = 0;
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
            const uint32_t fits = width - pixels;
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
    check.offset = static_cast<uint16_t>(check.fault == CUT_FAULT_NONE ? close : k);
    check.ending = lastWasEmptyLiteral && packed[close] == 0x00 && close >= 1 && k == close
                       ? CUT_ENDING_DOUBLE
                       : CUT_ENDING_SINGLE;
    return check;
}

uint16_t singleByteEndingLength(uint16_t length, const uint8_t* packed, uint16_t width) {
    if (length == 0) {
        return 0;
    }
    const RowCheck check = checkPackedRow(length, packed, width);
    return check.fault == CUT_FAULT_NONE && check.ending == CUT_ENDING_DOUBLE
               ? static_cast<uint16_t>(length - 1)
               : length;
}

namespace {

bool endWith(CutFileCheck* result, CutFault fault, uint32_t row, uint64_t offset) {
    if (result->fault == CUT_FAULT_NONE) {
        result->fault = fault;
        result->faultRow = row;
        result->faultOffset = offset;
    }
    return false;
}

} // namespace

bool checkCutFile(CutByteSource source, uint8_t* record, CutFileCheck* result,
                  CutRowFaultReport report) {
    *result = CutFileCheck{};
    uint8_t header[CUT_HEADER_SIZE];
    if (source.read(source.context, header, CUT_HEADER_SIZE) != CUT_HEADER_SIZE) {
        return endWith(result, CUT_FAULT_SHORT_HEADER, 0, 0);
    }
    if (!parseCutHeader(header, &result->header)) {
        const CutHeader& h = result->header;
        const CutFault fault = h.width == 0    ? CUT_FAULT_ZERO_WIDTH
                               : h.height == 0 ? CUT_FAULT_ZERO_HEIGHT
                                               : CUT_FAULT_RESERVED;
        return endWith(result, fault, 0, h.width == 0 ? 0 : h.height == 0 ? 2 : 4);
    }
    uint64_t offset = CUT_HEADER_SIZE;
    for (uint32_t row = 0; row < result->header.height; ++row) {
        uint8_t lengthBytes[CUT_LENGTH_SIZE];
        if (source.read(source.context, lengthBytes, CUT_LENGTH_SIZE) != CUT_LENGTH_SIZE) {
            result->imageEnd = offset;
            return endWith(result, CUT_FAULT_SHORT_LENGTH, row, offset);
        }
        const uint16_t length = readWord16(lengthBytes);
        if (length == 0) {
            result->imageEnd = offset + CUT_LENGTH_SIZE;
            return endWith(result, CUT_FAULT_EMPTY_RECORD, row, offset);
        }
        offset += CUT_LENGTH_SIZE;
        const size_t got = source.read(source.context, record, length);
        if (got != length) {
            result->imageEnd = offset + got;
            return endWith(result, CUT_FAULT_SHORT_RECORD, row, offset + got);
        }
        const RowCheck check = checkPackedRow(length, record, result->header.width);
        if (check.fault != CUT_FAULT_NONE) {
            ++result->rowFaults;
            endWith(result, check.fault, row, offset + check.offset);
            if (report.report != nullptr) {
                report.report(report.context, row, offset + check.offset, check);
            }
        } else {
            if (result->fault == CUT_FAULT_NONE) {
                ++result->goodRowsBefore;
            }
            if (check.pixels < result->header.width) {
                ++result->shortRows;
            }
            ++(check.ending == CUT_ENDING_DOUBLE ? result->doubleEndings : result->singleEndings);
        }
        offset += length;
    }
    result->imageEnd = offset;
    uint64_t trailing = 0;
    for (size_t got; (got = source.read(source.context, record, 0xFFFF)) != 0;) {
        trailing += got;
    }
    result->trailingBytes = trailing;
    return result->fault == CUT_FAULT_NONE;
}
