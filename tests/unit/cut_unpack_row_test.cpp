// SPDX-License-Identifier: MIT
// The row decoder: the packed-row syntax it accepts and what it writes, with
// each of its kernels that the CPU runs.
#include "format/cut_format.h"
#include "format/unpack_kernels.h"
#include "row_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using rowcases::referenceUnpack;

constexpr uint8_t BEFORE = 0xCC; // what the line holds before a call
constexpr size_t GUARD = 32;     // bytes watched past the end of the line

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(const Bytes& part, size_t times) {
    Bytes out;
    for (size_t t = 0; t < times; ++t) {
        out = out + part;
    }
    return out;
}

Bytes counting(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i + 1);
    }
    return out;
}

// A line of lineLength bytes followed by a guard zone, all BEFORE at first.
struct Line {
    explicit Line(uint16_t lineLength) : length(lineLength), bytes(lineLength + GUARD, BEFORE) {}
    Bytes line() const { return Bytes(bytes.begin(), bytes.begin() + length); }
    bool guardIntact() const {
        for (size_t i = length; i < bytes.size(); ++i) {
            if (bytes[i] != BEFORE) {
                return false;
            }
        }
        return true;
    }
    uint16_t length;
    Bytes bytes;
};

// The kernels this CPU runs.
std::vector<UnpackKernel> kernels() {
    std::vector<UnpackKernel> runs;
    for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
        if (unpackKernelRuns(kernel)) {
            runs.push_back(kernel);
        }
    }
    return runs;
}

std::string kernelName(UnpackKernel kernel) {
    return kernel == UNPACK_PLAIN ? "plain" : kernel == UNPACK_SSE2 ? "SSE2" : "AVX2";
}

// The packed row in a buffer of exactly its length, and the line once at the
// end of an allocation of its own, so that a read past either is caught
// under the sanitizers; then the line once more before its guard zone, so
// that a write past it shows in any build. Both give the same.
int unpack(const Bytes& packed, Line& line, UnpackKernel kernel = bestUnpackKernel()) {
    const Bytes exact(packed);
    std::unique_ptr<uint8_t[]> ownLine(new uint8_t[line.length]);
    std::copy(line.bytes.begin(), line.bytes.begin() + line.length, ownLine.get());
    const int alone = unpackRowWith(kernel, static_cast<uint16_t>(exact.size()), exact.data(),
                                    ownLine.get(), line.length);
    const int guarded = unpackRowWith(kernel, static_cast<uint16_t>(exact.size()), exact.data(),
                                      line.bytes.data(), line.length);
    EXPECT_EQ(alone, guarded) << "the line at the end of its allocation";
    EXPECT_TRUE(std::equal(ownLine.get(), ownLine.get() + line.length, line.bytes.begin()))
        << "the line at the end of its allocation";
    return guarded;
}

struct UnpackCase {
    const char* name;
    Bytes packed;
    uint16_t lineLength;
    int result;
    Bytes lineAfter; // the whole line after a success
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const UnpackCase& test, std::ostream* out) {
    *out << test.name;
}

const Bytes CC8(8, BEFORE);

std::vector<UnpackCase> unpackCases() {
    return {
        {"RunThenLiteral",
         {0x83, 0x41, 0x02, 0x42, 0x43, 0x00},
         8,
         1,
         {0x41, 0x41, 0x41, 0x42, 0x43, 0xCC, 0xCC, 0xCC}},
        {"EmptyGroupsAndClosing80",
         {0x00, 0x80, 0x55, 0x81, 0x7A, 0x80},
         8,
         1,
         {0x7A, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
        {"EmptyLiteralBetweenGroups",
         {0x82, 0x10, 0x00, 0x82, 0x20, 0x80},
         8,
         1,
         {0x10, 0x10, 0x20, 0x20, 0xCC, 0xCC, 0xCC, 0xCC}},
        {"Closing00Alone", {0x00}, 8, 1, CC8},
        {"Closing80Alone", {0x80}, 8, 1, CC8},
        {"EmptyLiteralThenClosing", {0x00, 0x00}, 8, 1, CC8},
        {"EmptyRunGroup", {0x80, 0x11, 0x00}, 8, 1, CC8},
        {"RunOfOneOfZero",
         {0x81, 0x00, 0x00},
         8,
         1,
         {0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
        {"LiteralEndsBeforeClosing",
         {0x03, 0x01, 0x02, 0x03, 0x00},
         8,
         1,
         {0x01, 0x02, 0x03, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
        {"RunFillsLine", {0x88, 0x99, 0x00}, 8, 1, Bytes(8, 0x99)},
        {"LiteralFillsLine", Bytes{0x08} + counting(8) + Bytes{0x00}, 8, 1, counting(8)},
        {"BadClosingByte", {0x83, 0x41, 0x01}, 8, 0, {}},
        {"EmptyRunValueIsClosing", {0x80, 0x00}, 8, 0, {}},
        {"RunValueIsClosing", {0x81, 0x00}, 8, 0, {}},
        {"LiteralRunsOntoClosing", {0x03, 0x01, 0x02, 0x00}, 8, 0, {}},
        {"LiteralRunsPastClosing", {0x7F, 0x01, 0x02, 0x00}, 8, 0, {}},
        {"RunOneByteTooLong", {0x89, 0x99, 0x00}, 8, 0, {}},
        {"LiteralOneByteTooLong", Bytes{0x09} + counting(9) + Bytes{0x00}, 8, 0, {}},
        {"ThreeGroupsTooLong", {0x84, 0x11, 0x84, 0x22, 0x81, 0x33, 0x00}, 8, 0, {}},
        {"LongestRun", {0xFF, 0x5A, 0x00}, 127, 1, Bytes(127, 0x5A)},
        {"LongestRunOneTooLong", {0xFF, 0x5A, 0x00}, 126, 0, {}},
        {"LongestLiteral", Bytes{0x7F} + counting(127) + Bytes{0x00}, 127, 1, counting(127)},
        {"LongestLiteralOneTooLong", Bytes{0x7F} + counting(127) + Bytes{0x00}, 126, 0, {}},
        {"NoLineClosingAlone", {0x00}, 0, 1, {}},
        {"NoLineClosing80", {0x80}, 0, 1, {}},
        {"NoLineEmptyLiteral", {0x00, 0x00}, 0, 1, {}},
        {"NoLineEmptyRun", {0x80, 0x11, 0x00}, 0, 1, {}},
        {"NoLineRunOfOne", {0x81, 0x00, 0x00}, 0, 0, {}},
        {"NoLineLiteralOfOne", {0x01, 0x05, 0x00}, 0, 0, {}},
        // Rows long enough for the wide kernels (a record of 50 bytes or more
        // for a longer line of 64 pixels or more): a long literal that would
        // take the closing byte as its last.
        {"WideLiteralSwallowsClosing", Bytes{0x40} + counting(63) + Bytes{0x00}, 100, 0, {}},
        {"WideLongestLiteralSwallowsClosing",
         Bytes{0x7F} + counting(126) + Bytes{0x80},
         200,
         0,
         {}},
        {"WideLiteralEndsBeforeClosing", Bytes{0x3F} + counting(63) + Bytes{0x00}, 100, 1,
         counting(63) + Bytes(37, BEFORE)},
        {"FullLineOf517Runs", repeat({0xFF, 0x33}, 517) + Bytes{0x00}, 65535, 0, {}},
        {"FullLineExactly", repeat({0xFF, 0x33}, 516) + Bytes{0x83, 0x33, 0x00}, 65535, 1,
         Bytes(65535, 0x33)},
        {"FullLineOneOver", repeat({0xFF, 0x33}, 516) + Bytes{0x84, 0x33, 0x00}, 65535, 0, {}},
    };
}

class UnpackTableTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackTableTest, ResultAndLine) {
    const UnpackCase& test = GetParam();
    for (const UnpackKernel kernel : kernels()) {
        SCOPED_TRACE(kernelName(kernel));
        Line line(test.lineLength);
        EXPECT_EQ(unpack(test.packed, line, kernel), test.result);
        if (test.result == 1) {
            EXPECT_EQ(line.line(), test.lineAfter);
        }
        EXPECT_TRUE(line.guardIntact()) << "a byte was written at or past lineLength";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnpackTableTest, ::testing::ValuesIn(unpackCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Every x86-64 CPU has SSE2: its kernel must run there, never skipped.
TEST(UnpackRowTest, TheSse2KernelRunsOnX8664) {
#if defined(__x86_64__)
    EXPECT_TRUE(unpackKernelRuns(UNPACK_SSE2));
#else
    GTEST_SKIP() << "not an x86-64 build";
#endif
}

TEST(UnpackRowTest, BadClosingByteWritesNothing) {
    Line line(8);
    EXPECT_EQ(unpack({0x83, 0x41, 0x01}, line), 0);
    EXPECT_EQ(line.line(), CC8);
}

TEST(UnpackRowTest, LengthZeroReadsNothing) {
    Line line(8);
    EXPECT_EQ(unpackRow(0, nullptr, line.bytes.data(), line.length), 0);
    EXPECT_EQ(line.line(), CC8);
}

// Random rows into lines of random length that hold a different byte at each
// place: the result and the whole line match the reference (the bytes past
// the row as they were), and nothing is written past the line.
TEST(UnpackRowTest, MatchesTheReferenceOnRandomRows) {
    std::mt19937 random(20240501);
    const std::vector<UnpackKernel> runs = kernels();
    for (int round = 0; round < 20000; ++round) {
        const rowcases::RowCase c = rowcases::randomCase(random, 0);
        const Bytes& packed = c.packed;
        const uint16_t lineLength = c.lineLength;
        const Bytes& before = c.before;
        Bytes expected(before);
        const int expectedResult = referenceUnpack(packed, expected);
        for (const UnpackKernel kernel : runs) {
            SCOPED_TRACE("round " + std::to_string(round) + ", " + kernelName(kernel));
            Line line(lineLength);
            std::copy(before.begin(), before.end(), line.bytes.begin());
            ASSERT_EQ(unpack(packed, line, kernel), expectedResult);
            if (expectedResult == 1) {
                ASSERT_EQ(line.line(), expected);
            }
            ASSERT_TRUE(line.guardIntact());
        }
    }
}

} // namespace
