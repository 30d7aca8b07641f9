// SPDX-License-Identifier: MIT
// The probe through the stand-in kernel, on real files.
#include "filter/probe.h"
#include "format/cut_format.h"
#include "kernel_control.h"
#include "qzcore.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so the operands stay unchanged and a shared constant such as
// ONE_BY_ONE can be extended for a single case.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A header followed by rows records of one packed row each.
Bytes cutFile(uint16_t width, uint16_t height, uint32_t rows, const Bytes& packedRow) {
    // Width and height go in low byte first, then two zero reserved bytes; a width of 300 becomes
    // 0x2C 0x01. The height field and rows are independent, so a case can promise more records
    // than it holds: cutFile(1, 3, 2, ...) says three rows and writes two.
    Bytes file = {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 0, 0};
    // The length field has 16 bits, so packedRow may hold at most 65535 bytes. A longer one would
    // be appended whole behind a length that had wrapped.
    const auto length = static_cast<uint16_t>(packedRow.size());
    for (uint32_t row = 0; row < rows; ++row) {
        file.push_back(uint8_t(length));
        file.push_back(uint8_t(length >> 8));
        file.insert(file.end(), packedRow.begin(), packedRow.end());
    }
    return file;
}

// Width 1, height 1, reserved 0, then one record: length 3 and its three packed bytes, 11 bytes in
// all.
const Bytes ONE_BY_ONE = {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00};

struct ProbeCase {
    const char* name;
    Bytes file;
    int acceptsHeader; // with walkRows 0
    int acceptsWalk;   // with walkRows 1
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const ProbeCase& test, std::ostream* out) {
    *out << test.name;
}

// Each case changes little from an accepted file, so a wrong answer points at one rule.
// WidthHighByteOnly has width 0x0100, or 256, which a test of the low byte alone would take for
// zero. PackedRowNotChecked is accepted although its two packed bytes, 0x85 0x07, have no closing
// byte: the walk judges lengths, not contents. LongestLength would turn negative if its length
// were read as a signed 16-bit value.
std::vector<ProbeCase> probeCases() {
    return {
        {"OneByOne", ONE_BY_ONE, 1, 1},
        {"FiveByTwo",
         {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x85, 0x07, 0x00, 0x03, 0x00, 0x85, 0x08,
          0x00},
         1,
         1},
        {"WidthZero", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00}, 0, 0},
        {"HeightZero", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00}, 0, 0},
        {"ReservedLowByte",
         {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00},
         0,
         0},
        {"ReservedHighByte",
         {0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x03, 0x00, 0x81, 0x05, 0x00},
         0,
         0},
        {"WidthHighByteOnly",
         {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x81, 0x05, 0x00},
         1,
         1},
        {"EmptyFile", {}, 0, 0},
        {"HeaderOnly", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 1, 0},
        {"FewerRecordsThanRows", cutFile(1, 3, 2, {0x81, 0x05, 0x00}), 1, 0},
        {"ZeroLength", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 1, 0},
        {"ExtraBytesAfterLastRecord", ONE_BY_ONE + Bytes{0x01, 0x02, 0x03}, 1, 1},
        {"PackedRowNotChecked", {0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x85, 0x07}, 1, 1},
        {"LongestLength", cutFile(1, 1, 1, Bytes(65535, 0x00)), 1, 1},
        {"MaxHeight", cutFile(1, 65535, 65535, {0x00}), 1, 1},
        {"MaxHeightOneRecordShort", cutFile(1, 65535, 65534, {0x00}), 1, 0},
        // Short reads: the bytes not delivered must never count.
        {"HeaderOf1Byte", {0x01}, 0, 0},
        {"HeaderOf2Bytes", {0x01, 0x00}, 0, 0},
        {"HeaderOf3Bytes", {0x01, 0x00, 0x01}, 0, 0},
        {"HeaderOf4Bytes", {0x01, 0x00, 0x01, 0x00}, 0, 0},
        {"HeaderOf5Bytes", {0x01, 0x00, 0x01, 0x00, 0x00}, 0, 0},
        {"LengthOf1Byte", {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03}, 1, 0},
        {"SecondLengthOf1Byte", cutFile(1, 2, 1, {0x81, 0x05, 0x00}) + Bytes{0x05}, 1, 0},
    };
}

// Reads a little-endian word without a bounds check, so at + 1 must lie inside bytes. The callers
// keep to this by using it only on files the case expects to be accepted.
uint16_t word(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Where an accepted walk leaves the file: past the last record it walked.
int32_t endOfRecords(const Bytes& file) {
    // For FiveByTwo the position goes from 6 to 11 to 16, as each record takes 2 length bytes and
    // 3 packed ones. For ExtraBytesAfterLastRecord it stops at 11 although the file has 14 bytes.
    size_t at = CUT_HEADER_SIZE;
    for (uint32_t row = 0; row < word(file, 2); ++row) {
        at += 2 + word(file, at);
    }
    return static_cast<int32_t>(at);
}

// The temporary directory and the parameter come from separate bases, so the tests without
// parameters below can use TempDirTest by itself.
class ProbeTest : public TempDirTest, public ::testing::WithParamInterface<ProbeCase> {
  protected:
    KrnHandle open(const Bytes& bytes) {
        // Each call writes over the same file, so a handle from an earlier call should be closed
        // first, as the test loop does.
        const std::string file = path("image.cut");
        writeFile(file, bytes);
        const KrnHandle handle = krnFileOpen(file.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
        // An ASSERT cannot be used in a function that returns a value, so the caller checks the
        // handle again and stops there.
        EXPECT_NE(handle, 0u);
        return handle;
    }
};

TEST_P(ProbeTest, AcceptsOrRefusesFromAnyStartingPosition) {
    const ProbeCase& probe = GetParam();
    const auto size = static_cast<int32_t>(probe.file.size());
    for (const int walkRows : {0, 1}) {
        // The middle and the end of the file are starting points from which a probe that forgot to
        // rewind would read the wrong bytes or none. For EmptyFile all three are 0.
        for (const int32_t start : {0, size / 2, size}) {
            SCOPED_TRACE("walkRows " + std::to_string(walkRows) + ", starting at " +
                         std::to_string(start));
            // A new handle for each round keeps the position left by one probe from reaching the
            // next.
            const KrnHandle handle = open(probe.file);
            ASSERT_NE(handle, 0u);
            krnFileSeek(handle, start, KRN_SEEK_START);
            CutHeader header = {};
            const int expected = walkRows ? probe.acceptsWalk : probe.acceptsHeader;
            EXPECT_EQ(walkRows ? probeCutFile(handle, &header) : probeCutHeader(handle, &header),
                      expected);
            // After a refusal neither the header's contents nor the file position is checked;
            // callers get no promise about them from this test.
            if (expected == 1) {
                EXPECT_EQ(header.width, word(probe.file, 0));
                EXPECT_EQ(header.height, word(probe.file, 2));
                EXPECT_EQ(header.reserved, 0);
                // A seek of 0 from the current position moves nothing and returns where the probe
                // stopped. For OneByOne that is 6 after the header probe and 11 after the walk.
                EXPECT_EQ(krnFileSeek(handle, 0, KRN_SEEK_CURRENT),
                          walkRows ? endOfRecords(probe.file) : CUT_HEADER_SIZE);
            }
            krnFileClose(handle);
        }
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ProbeTest, ::testing::ValuesIn(probeCases()),
                         [](const auto& test) { return std::string(test.param.name); });

using ProbeCallsTest = TempDirTest;

TEST_F(ProbeCallsTest, HandleZeroIsRefusedWithoutAKernelCall) {
    // Clearing the log first means that a count of 0 at the end speaks for the two probe calls
    // alone.
    kctlReset();
    CutHeader header = {};
    EXPECT_EQ(probeCutFile(0, &header), 0);
    EXPECT_EQ(probeCutHeader(0, &header), 0);
    EXPECT_EQ(kctlLogCount(), 0);
}

// The walk rewinds, reads the header, then per row reads only the length and
// seeks over the packed bytes.
TEST_F(ProbeCallsTest, WalkReadsLengthsAndSeeksOverPackedRows) {
    // The two records have different lengths, 3 and 4, so a walk that used the first length again
    // would show up in the second seek.
    const Bytes file = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x85,
                        0x07, 0x00, 0x04, 0x00, 0x85, 0x08, 0x00, 0x00};
    writeFile(path("image.cut"), file);
    const KrnHandle handle =
        krnFileOpen(path("image.cut").c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    ASSERT_NE(handle, 0u);
    // The reset comes after the open, so the log starts with the probe's own first call.
    kctlReset();
    CutHeader header = {};
    EXPECT_EQ(probeCutFile(handle, &header), 1);

    struct Expected {
        int32_t service;
        uintptr_t count; // bytes to read, or seek offset
        uintptr_t origin;
        intptr_t result;
    };
    // A seek returns the new position and a read the bytes delivered. The position runs 0, 6, 8,
    // 11, 13, 17, and 17 is the size of the file. The origin given for the reads is a filler that
    // is not compared.
    const Expected expected[] = {
        {KRN_FILE_SEEK, 0, KRN_SEEK_START, 0},
        {KRN_FILE_READ, 6, 0, 6},
        {KRN_FILE_READ, 2, 0, 2},
        {KRN_FILE_SEEK, 3, KRN_SEEK_CURRENT, 11},
        {KRN_FILE_READ, 2, 0, 2},
        {KRN_FILE_SEEK, 4, KRN_SEEK_CURRENT, 17},
    };
    // This must stop the test on a mismatch, because the loop below indexes expected by the log's
    // count.
    ASSERT_EQ(kctlLogCount(), static_cast<int32_t>(std::size(expected)));
    for (int32_t index = 0; index < kctlLogCount(); ++index) {
        SCOPED_TRACE("call " + std::to_string(index));
        KrnCall call = {};
        ASSERT_EQ(kctlLogEntry(index, &call), 1);
        EXPECT_EQ(call.service, expected[index].service);
        EXPECT_EQ(call.args[0], handle);
        // The arguments sit in different places: a read has its byte count in args[2], while a
        // seek has its offset in args[1] and its origin in args[2].
        if (call.service == KRN_FILE_READ) {
            EXPECT_EQ(call.args[2], expected[index].count);
        } else {
            EXPECT_EQ(call.args[1], expected[index].count);
            EXPECT_EQ(call.args[2], expected[index].origin);
        }
        EXPECT_EQ(call.result, expected[index].result);
    }
    krnFileClose(handle);
}

} // namespace
