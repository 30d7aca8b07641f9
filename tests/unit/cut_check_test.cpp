// SPDX-License-Identifier: MIT
// The checker's reading of packed rows and whole CUT files: the fault it
// names, where, and what it counts.
#include "format/cut_check.h"
#include "memory_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Two tables drive parameterized tests: one hands single packed rows to checkPackedRow, the other
// hands whole files to checkCutFile through a source in memory. Each row's verdict is also held
// against unpackRow, so the checker and the decoder have to accept the same rows.
// singleByteEndingLength is tried on fixed rows and on random ones from packRow, which must still
// unpack to their pixels once shortened. The last tests read hand-built files for the counters and
// for the faults passed to the report callback, which readFile collects. The tables are filled by
// position, so the order of the struct fields matters.
struct RowCase {
    const char* what;
    Bytes packed;
    uint16_t width;
    CutFault fault;
    // An index into packed: the closing byte of a good row, the count byte of the group at fault,
    // or the closing byte itself when that is the fault.
    uint16_t offset;
    // Pixels of the groups before the fault; the group at fault adds none. A bad closing byte
    // gives 0 even after a good run, as in "closing byte 01", because it is judged before the
    // groups are counted.
    uint16_t pixels;
    // Double only where an empty literal stands as a group of its own right before a closing 00.
    // Rows at fault expect the single value.
    CutRowEnding ending;
};

// In the first case 0x83 0x41 is a run of three and 0x02 0x42 0x43 a literal of two: 5 pixels,
// with the closing byte at index 5. Ending short of width 8 is no fault. Each description also
// becomes a test name, so two of them must not become equal once their punctuation and spaces are
// replaced.
const RowCase ROW_CASES[] = {
    {"run then literal",
     {0x83, 0x41, 0x02, 0x42, 0x43, 0x00},
     8,
     CUT_FAULT_NONE,
     5,
     5,
     CUT_ENDING_SINGLE},
    {"run reaching the end, then 00 00",
     {0x82, 0x05, 0x00, 0x00},
     8,
     CUT_FAULT_NONE,
     3,
     2,
     CUT_ENDING_DOUBLE},
    {"literal, empty literal, closing byte",
     {0x01, 0x05, 0x00, 0x00},
     1,
     CUT_FAULT_NONE,
     3,
     1,
     CUT_ENDING_DOUBLE},
    {"run, then the closing byte alone",
     {0x82, 0x05, 0x00},
     2,
     CUT_FAULT_NONE,
     2,
     2,
     CUT_ENDING_SINGLE},
    {"run of one zero value, then the closing byte",
     {0x81, 0x00, 0x00},
     8,
     CUT_FAULT_NONE,
     2,
     1,
     CUT_ENDING_SINGLE},
    {"empty literal closed by 80",
     {0x82, 0x05, 0x00, 0x80},
     8,
     CUT_FAULT_NONE,
     3,
     2,
     CUT_ENDING_SINGLE},
    {"closing byte alone", {0x00}, 8, CUT_FAULT_NONE, 0, 0, CUT_ENDING_SINGLE},
    {"empty row", {0x00, 0x00}, 8, CUT_FAULT_NONE, 1, 0, CUT_ENDING_DOUBLE},
    {"empty run group", {0x80, 0x11, 0x00}, 0, CUT_FAULT_NONE, 2, 0, CUT_ENDING_SINGLE},
    {"exactly the width", {0x88, 0x99, 0x00}, 8, CUT_FAULT_NONE, 2, 8, CUT_ENDING_SINGLE},
    {"closing byte 01", {0x83, 0x41, 0x01}, 8, CUT_FAULT_CLOSING_BYTE, 2, 0, CUT_ENDING_SINGLE},
    {"empty run onto the closing byte",
     {0x80, 0x00},
     8,
     CUT_FAULT_RUN_INTO_CLOSING,
     0,
     0,
     CUT_ENDING_SINGLE},
    {"second run onto the closing byte",
     {0x82, 0x05, 0x81, 0x00},
     8,
     CUT_FAULT_RUN_INTO_CLOSING,
     2,
     2,
     CUT_ENDING_SINGLE},
    {"literal onto the closing byte",
     {0x03, 0x01, 0x02, 0x00},
     8,
     CUT_FAULT_LITERAL_INTO_CLOSING,
     0,
     0,
     CUT_ENDING_SINGLE},
    {"run one past the width",
     {0x89, 0x99, 0x00},
     8,
     CUT_FAULT_RUN_PAST_WIDTH,
     0,
     0,
     CUT_ENDING_SINGLE},
    {"third run past the width",
     {0x84, 0x11, 0x84, 0x22, 0x81, 0x33, 0x00},
     8,
     CUT_FAULT_RUN_PAST_WIDTH,
     4,
     8,
     CUT_ENDING_SINGLE},
    {"literal one past the width",
     {0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x00},
     8,
     CUT_FAULT_LITERAL_PAST_WIDTH,
     0,
     0,
     CUT_ENDING_SINGLE},
    // A literal that is both too long for the row and for the width: the
    // limit it meets first names the fault.
    {"literal meets the width first",
     {0x05, 0x01, 0x02, 0x03, 0x00},
     2,
     CUT_FAULT_LITERAL_PAST_WIDTH,
     0,
     0,
     CUT_ENDING_SINGLE},
    {"literal meets the closing byte first",
     {0x05, 0x01, 0x02, 0x00},
     4,
     CUT_FAULT_LITERAL_INTO_CLOSING,
     0,
     0,
     CUT_ENDING_SINGLE},
    {"literal after a run meets the closing byte",
     {0x81, 0x07, 0x04, 0x01, 0x02, 0x00},
     8,
     CUT_FAULT_LITERAL_INTO_CLOSING,
     2,
     1,
     CUT_ENDING_SINGLE},
};

class RowCheckTest : public testing::TestWithParam<RowCase> {};

TEST_P(RowCheckTest, NamesTheFaultAndItsPlaceWithTheDecodersVerdict) {
    const RowCase& c = GetParam();
    const Bytes packed(c.packed); // exactly its length, for the sanitizers
    const auto length = static_cast<uint16_t>(packed.size());
    const RowCheck check = checkPackedRow(length, packed.data(), c.width);
    EXPECT_EQ(check.fault, c.fault) << cutFaultText(check.fault);
    EXPECT_EQ(check.offset, c.offset);
    EXPECT_EQ(check.pixels, c.pixels);
    EXPECT_EQ(check.ending, c.ending);
    // The extra byte keeps the buffer from being empty for the case of width 0; unpackRow is still
    // told the true width.
    std::vector<uint8_t> line(c.width + 1u);
    // A return of 1 means the row was accepted. This ties each row of the table to the decoder, so
    // a new case cannot merely repeat a mistake of the checker.
    EXPECT_EQ(unpackRow(length, packed.data(), line.data(), c.width) == 1,
              check.fault == CUT_FAULT_NONE);
}

INSTANTIATE_TEST_SUITE_P(Rows, RowCheckTest, testing::ValuesIn(ROW_CASES),
                         [](const testing::TestParamInfo<RowCase>& param) {
                             std::string name = param.param.what;
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter's name, so "run then literal" becomes run_then_literal.
                             std::replace_if(
                                 name.begin(), name.end(), [](char ch) { return !isalnum(ch); },
                                 '_');
                             return name;
                         });

TEST(SingleByteEnding, DropsOnlyAnEmptyLiteralBeforeAZeroClosingByte) {
    struct Case {
        Bytes packed;
        uint16_t width;
        // The length expected back: one less than the packed size where an empty literal is
        // dropped, otherwise the size itself.
        uint16_t length;
    };
    // In 81 00 00 the run takes the first 00 as its value, so cutting a byte would leave a run
    // with no value before the closing byte. Looking at the last two bytes alone cannot tell this
    // from a double ending; the groups have to be walked.
    const Case cases[] = {
        {{0x82, 0x05, 0x00, 0x00}, 2, 3},       // run, empty literal, closing byte
        {{0x01, 0x05, 0x00, 0x00}, 1, 3},       // literal, empty literal, closing byte
        {{0x00, 0x00}, 0, 1},                   // empty row
        {{0x81, 0x00, 0x00}, 1, 3},             // the second 00 is a value, not a group
        {{0x82, 0x05, 0x00}, 2, 3},             // already closed by the single byte
        {{0x82, 0x05, 0x00, 0x80}, 2, 4},       // closed by 80
        {{0x80, 0x00}, 2, 2},                   // not a row: left as it is
        {{0x82, 0x05, 0x00, 0x00, 0x00}, 2, 4}, // two empty literals: one goes
    };
    for (const Case& c : cases) {
        const Bytes packed(c.packed);
        EXPECT_EQ(
            singleByteEndingLength(static_cast<uint16_t>(packed.size()), packed.data(), c.width),
            c.length);
    }
}

TEST(SingleByteEnding, EveryEncodedRowUnpacksToTheSamePixels) {
    // The fixed seed makes a failing trial repeat.
    std::minstd_rand random(12);
    for (int trial = 0; trial < 2000; ++trial) {
        const uint32_t width = 1 + static_cast<uint32_t>(random() % 300);
        // One to four values make runs frequent, and with one level every pixel is 0, which puts
        // zero value bytes next to the zero closing byte.
        const uint32_t levels = 1 + static_cast<uint32_t>(random() % 4);
        Bytes pixels(width);
        for (uint8_t& pixel : pixels) {
            pixel = static_cast<uint8_t>(random() % levels);
        }
        Bytes packed(packedBufferSize(width));
        uint16_t length = 0;
        ASSERT_EQ(packRow(width, pixels.data(), packed.data(), static_cast<uint32_t>(packed.size()),
                          &length),
                  PACK_OK);
        const auto w = static_cast<uint16_t>(width);
        const uint16_t single = singleByteEndingLength(length, packed.data(), w);
        const bool double_ending =
            checkPackedRow(length, packed.data(), w).ending == CUT_ENDING_DOUBLE;
        ASSERT_EQ(single, double_ending ? length - 1 : length);
        // A copy of just the kept bytes, so the checks below cannot lean on the byte that was
        // dropped.
        const Bytes shorter(packed.begin(), packed.begin() + single);
        // One byte dropped has to be enough: a row packed with two empty literals at its end would
        // still read as double here.
        EXPECT_EQ(checkPackedRow(single, shorter.data(), w).ending, CUT_ENDING_SINGLE);
        Bytes line(width);
        ASSERT_EQ(unpackRow(single, shorter.data(), line.data(), w), 1);
        ASSERT_EQ(line, pixels);
    }
}

// One call of the report callback; offset counts from the start of the file, not of the row.
struct ReportedFault {
    uint32_t row;
    uint64_t offset;
    CutFault fault;
    // Lets whole vectors of reports be compared, order included.
    bool operator==(const ReportedFault&) const = default;
};

struct FileReading {
    bool ok;
    CutFileCheck result;
    std::vector<ReportedFault> reported;
};

// Reads the file from its first byte and gathers the return value, the summary and the reported
// row faults in one result.
FileReading readFile(const Bytes& file) {
    MemorySource source{&file, 0};
    FileReading reading{};
    // The largest length a 16-bit length word can state, so a record of any length fits.
    std::vector<uint8_t> record(0xFFFF);
    // The lambda captures nothing and so converts to a plain function pointer; the vector reaches
    // it through the context pointer instead.
    CutRowFaultReport report{
        &reading.reported, [](void* context, uint32_t row, uint64_t offset, const RowCheck& check) {
            static_cast<std::vector<ReportedFault>*>(context)->push_back(
                {row, offset, check.fault});
        }};
    reading.ok =
        checkCutFile({&source, MemorySource::read}, record.data(), &reading.result, report);
    return reading;
}

struct FileCase {
    const char* what;
    Bytes file;
    CutFault fault;
    uint32_t row;
    // Header faults point at their field: width 0, height 2, reserved word 4. An empty record
    // points at its length word, and a record cut short at the end of the file. A row fault adds
    // the offset within the row to the start of its packed bytes: 6 + 2 + 1 = 9 for the bad
    // closing byte.
    uint64_t offset;
    uint32_t goodRowsBefore;
    // Faults inside complete records only; header faults and missing, empty or cut records leave
    // it at 0.
    uint32_t rowFaults;
};

// The last case has two faults: row 1 runs past the width at 6 + 5 + 2 = 13, and row 2 promises
// five bytes that are not there. The first stays the file's fault, and the cut adds nothing to
// rowFaults.
const FileCase FILE_CASES[] = {
    {"empty file", {}, CUT_FAULT_SHORT_HEADER, 0, 0, 0, 0},
    {"half a header", {0x01, 0x00, 0x01}, CUT_FAULT_SHORT_HEADER, 0, 0, 0, 0},
    {"width 0", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, CUT_FAULT_ZERO_WIDTH, 0, 0, 0, 0},
    {"height 0", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, CUT_FAULT_ZERO_HEIGHT, 0, 2, 0, 0},
    {"reserved word", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00}, CUT_FAULT_RESERVED, 0, 4, 0, 0},
    // Either byte of the reserved word counts, and it is told after the size.
    {"reserved high byte", {0x01, 0x00, 0x01, 0x00, 0x00, 0x01}, CUT_FAULT_RESERVED, 0, 4, 0, 0},
    {"reserved word all ones",
     {0x01, 0x00, 0x01, 0x00, 0xFF, 0xFF},
     CUT_FAULT_RESERVED,
     0,
     4,
     0,
     0},
    {"width 0 before reserved",
     {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF},
     CUT_FAULT_ZERO_WIDTH,
     0,
     0,
     0,
     0},
    {"header alone", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, CUT_FAULT_SHORT_LENGTH, 0, 6, 0, 0},
    {"second record missing",
     {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00},
     CUT_FAULT_SHORT_LENGTH,
     1,
     11,
     1,
     0},
    {"empty record",
     {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
     CUT_FAULT_EMPTY_RECORD,
     0,
     6,
     0,
     0},
    {"record cut short",
     {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81},
     CUT_FAULT_SHORT_RECORD,
     0,
     9,
     0,
     0},
    {"bad closing byte, then a good row",
     {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x85, 0x07, 0x03, 0x00, 0x85, 0x08, 0x00},
     CUT_FAULT_CLOSING_BYTE,
     0,
     9,
     0,
     1},
    {"good row, then a run past the width, then a cut",
     {0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x82, 0x01, 0x00, 0x03, 0x00, 0x83, 0x01,
      0x00, 0x05, 0x00},
     CUT_FAULT_RUN_PAST_WIDTH,
     1,
     13,
     1,
     1},
};

class FileCheckTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileCheckTest, FirstFaultAndItsPlace) {
    const FileCase& c = GetParam();
    const FileReading reading = readFile(c.file);
    EXPECT_FALSE(reading.ok);
    EXPECT_EQ(reading.result.fault, c.fault) << cutFaultText(reading.result.fault);
    EXPECT_EQ(reading.result.faultRow, c.row);
    EXPECT_EQ(reading.result.faultOffset, c.offset);
    EXPECT_EQ(reading.result.goodRowsBefore, c.goodRowsBefore);
    EXPECT_EQ(reading.result.rowFaults, c.rowFaults);
    // The callback hears of row faults alone, once for each; a fault of the header or of a record
    // shows only in the result.
    EXPECT_EQ(reading.reported.size(), c.rowFaults);
}

INSTANTIATE_TEST_SUITE_P(Files, FileCheckTest, testing::ValuesIn(FILE_CASES),
                         [](const testing::TestParamInfo<FileCase>& param) {
                             std::string name = param.param.what;
                             std::replace_if(
                                 name.begin(), name.end(), [](char ch) { return !isalnum(ch); },
                                 '_');
                             return name;
                         });

TEST(FileCheck, CountsRowEndingsShortRowsAndTrailingBytes) {
    // Width 3: a run to the end closed by 00 00, a literal closed by the
    // single byte, a row two pixels short, then three bytes after the image.
    const Bytes file = {0x03, 0x00, 0x03, 0x00, 0x00, 0x00,       //
                        0x04, 0x00, 0x83, 0x05, 0x00, 0x00,       //
                        0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, //
                        0x03, 0x00, 0x81, 0x09, 0x00,             //
                        0xAA, 0xBB, 0xCC};
    const FileReading reading = readFile(file);
    EXPECT_TRUE(reading.ok);
    const CutFileCheck& r = reading.result;
    EXPECT_EQ(r.fault, CUT_FAULT_NONE);
    EXPECT_EQ(r.header.width, 3);
    EXPECT_EQ(r.header.height, 3);
    // The row two pixels short counts as good as well as short.
    EXPECT_EQ(r.goodRowsBefore, 3u);
    EXPECT_EQ(r.doubleEndings, 1u);
    EXPECT_EQ(r.singleEndings, 2u);
    EXPECT_EQ(r.shortRows, 1u);
    // 6 bytes of header and records of 6, 7 and 5 bytes with their length words make 24; what
    // follows is counted but is no fault.
    EXPECT_EQ(r.imageEnd, 24u);
    EXPECT_EQ(r.trailingBytes, 3u);
}

TEST(FileCheck, ReportsEveryRowFaultAndKeepsTheFirst) {
    // Width 2, four rows: bad, good, bad, good.
    const Bytes file = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, //
                        0x02, 0x00, 0x83, 0x01,             // row 0: closing byte 01
                        0x03, 0x00, 0x82, 0x01, 0x00,       // row 1
                        0x03, 0x00, 0x83, 0x01, 0x00,       // row 2: a run of 3 in width 2
                        0x03, 0x00, 0x82, 0x01, 0x00};
    const FileReading reading = readFile(file);
    EXPECT_FALSE(reading.ok);
    EXPECT_EQ(reading.result.fault, CUT_FAULT_CLOSING_BYTE);
    EXPECT_EQ(reading.result.faultOffset, 9u);
    EXPECT_EQ(reading.result.rowFaults, 2u);
    // Counts the good rows ahead of the first fault, so rows 1 and 3 do not appear here, though
    // their endings are counted above.
    EXPECT_EQ(reading.result.goodRowsBefore, 0u);
    EXPECT_EQ(reading.result.singleEndings, 2u);
    // Row 0's bytes start at 8 and its closing byte is the second, hence 9. Row 2's start at 17,
    // where its run's count byte stands.
    const std::vector<ReportedFault> expected = {{0, 9, CUT_FAULT_CLOSING_BYTE},
                                                 {2, 17, CUT_FAULT_RUN_PAST_WIDTH}};
    EXPECT_EQ(reading.reported, expected);
    // A faulty row does not stop the reading: its length word still leads to the next record, so
    // the image ends where the file does.
    EXPECT_EQ(reading.result.imageEnd, file.size());
}

} // namespace
