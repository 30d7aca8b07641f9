// SPDX-License-Identifier: MIT
// The row encoder: exactly which groups it cuts a row into, the buffer it
// leaves behind, and rows that do not fit.
#include "format/cut_format.h"
#include "format/pack_kernels.h"
#include "row_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = rowcases::Bytes;
using rowcases::referencePack;
using rowcases::runsRow;

// Not zero, so a byte that should have been cleared but was not shows up.
constexpr uint8_t GARBAGE = 0xA5; // what the buffer holds before a call
constexpr size_t GUARD = 32;      // bytes watched past packedSize

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(uint8_t value, size_t n) {
    // Round brackets are needed: in braces the two values would become a list of two bytes.
    return Bytes(n, value);
}

// 00 01 00 01 ...
Bytes alternating(size_t n) {
    // No two neighbours are equal, so these rows contain no runs and pack into literal groups
    // alone.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i % 2);
    }
    return out;
}

// The packed buffer: packedSize bytes of garbage, then a guard zone.
struct Packed {
    // The guard zone lies inside the vector, so a write just past packedSize is caught by
    // comparing bytes and does not leave the allocation.
    explicit Packed(uint32_t packedSize) : size(packedSize), bytes(packedSize + GUARD, GARBAGE) {}
    Bytes row(uint16_t length) const { return Bytes(bytes.begin(), bytes.begin() + length); }
    // Looks only at the packedSize bytes and stops before the guard zone, which must stay garbage.
    // It is true when from is at or past the size.
    bool zeroFrom(size_t from) const {
        for (size_t i = from; i < size; ++i) {
            if (bytes[i] != 0) {
                return false;
            }
        }
        return true;
    }
    bool guardIntact() const {
        for (size_t i = size; i < bytes.size(); ++i) {
            if (bytes[i] != GARBAGE) {
                return false;
            }
        }
        return true;
    }
    uint32_t size;
    Bytes bytes;
};

// A kernel the CPU cannot run is left out, so what the comparison in pack covers depends on the
// machine.
std::vector<PackKernel> kernels() {
    std::vector<PackKernel> runs;
    for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
        if (packKernelRuns(kernel)) {
            runs.push_back(kernel);
        }
    }
    return runs;
}

// Packs pixels held in a buffer of exactly their size with packRow, and with
// every kernel the CPU runs, each into a buffer as packed was: every one
// must leave the same status, length and bytes, guard zone included.
int32_t pack(const Bytes& pixels, Packed& packed, uint16_t& length, uint32_t width) {
    // A fresh copy of just the row, so a kernel that loads a wide block past the last pixel reads
    // outside the vector, where a memory checker can notice it.
    const Bytes exact(pixels);
    // Taken before the first call, because the buffer may already hold an earlier row. Each kernel
    // then starts from the same bytes as packRow did.
    const Packed before = packed;
    // A value the short rows here never give, so a call that leaves length unset is noticed, also
    // on refusal, where 0 is expected.
    length = 0xBEEF;
    const int32_t status = packRow(width, exact.data(), packed.bytes.data(), packed.size, &length);
    for (const PackKernel kernel : kernels()) {
        Packed other = before;
        uint16_t otherLength = 0xBEEF;
        const int32_t otherStatus =
            packRowWith(kernel, width, exact.data(), other.bytes.data(), other.size, &otherLength);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
        // return the status.
        EXPECT_EQ(otherStatus, status) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(otherLength, length) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(other.bytes, packed.bytes) << "kernel " << static_cast<int>(kernel);
    }
    return status;
}
int32_t pack(const Bytes& pixels, Packed& packed, uint16_t& length) {
    return pack(pixels, packed, length, static_cast<uint32_t>(pixels.size()));
}

struct PackCase {
    const char* name;
    Bytes pixels;
    Bytes packedRow;
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const PackCase& test, std::ostream* out) {
    *out << test.name;
}

// The table fixes the grouping. A run group holds at most 126 pixels, and it takes three equal
// pixels to end a literal, though a pair at the start of a group is a run. A single last pixel
// joins a literal before it but becomes 81 after a run. So 127 alternating pixels give one 7F
// group, while 128 give 7E and then 02. Rows that end in a run of two or more close with two
// zeros, as does the empty row; the others close with one.
std::vector<PackCase> packCases() {
    return {
        {"Empty", {}, {0x00, 0x00}},
        {"OnePixel", {0x05}, {0x01, 0x05, 0x00}},
        {"TwoEqual", {0x05, 0x05}, {0x82, 0x05, 0x00, 0x00}},
        {"TwoDifferent", {0x05, 0x06}, {0x02, 0x05, 0x06, 0x00}},
        {"SingleAfterRun", {0x05, 0x05, 0x06}, {0x82, 0x05, 0x81, 0x06, 0x00}},
        {"SingleAfterLiteral", {0x05, 0x06, 0x07}, {0x03, 0x05, 0x06, 0x07, 0x00}},
        {"PairInsideLiteral", {0x01, 0x02, 0x02, 0x03}, {0x04, 0x01, 0x02, 0x02, 0x03, 0x00}},
        {"PairAtRowEnd", {0x01, 0x02, 0x03, 0x03}, {0x04, 0x01, 0x02, 0x03, 0x03, 0x00}},
        {"TripleEndsLiteral", {0x01, 0x02, 0x02, 0x02}, {0x01, 0x01, 0x83, 0x02, 0x00, 0x00}},
        {"PairsAtGroupStartAreRuns",
         {0x01, 0x01, 0x02, 0x02, 0x03, 0x03},
         {0x82, 0x01, 0x82, 0x02, 0x82, 0x03, 0x00, 0x00}},
        {"RunLiteralRun",
         {0x01, 0x01, 0x01, 0x02, 0x03, 0x04, 0x04, 0x04, 0x04},
         {0x83, 0x01, 0x02, 0x02, 0x03, 0x84, 0x04, 0x00, 0x00}},
        {"Run126", repeat(0x07, 126), {0xFE, 0x07, 0x00, 0x00}},
        {"Run127", repeat(0x07, 127), {0xFE, 0x07, 0x81, 0x07, 0x00}},
        {"Run128", repeat(0x07, 128), {0xFE, 0x07, 0x82, 0x07, 0x00, 0x00}},
        {"Run130", repeat(0x07, 130), {0xFE, 0x07, 0x84, 0x07, 0x00, 0x00}},
        {"Run126ThenTwoDifferent",
         repeat(0x07, 126) + Bytes{0x08, 0x09},
         {0xFE, 0x07, 0x02, 0x08, 0x09, 0x00}},
        {"Run253", repeat(0x07, 253), {0xFE, 0x07, 0xFE, 0x07, 0x81, 0x07, 0x00}},
        {"Alternating126", alternating(126), Bytes{0x7E} + alternating(126) + Bytes{0x00}},
        {"Alternating127", alternating(127), Bytes{0x7F} + alternating(127) + Bytes{0x00}},
        {"Alternating128", alternating(128),
         Bytes{0x7E} + alternating(126) + Bytes{0x02, 0x00, 0x01, 0x00}},
        {"Alternating126ThenTriple", alternating(126) + repeat(0x05, 3),
         Bytes{0x7E} + alternating(126) + Bytes{0x83, 0x05, 0x00, 0x00}},
        {"Alternating125ThenTriple", alternating(125) + repeat(0x05, 3),
         Bytes{0x7D} + alternating(125) + Bytes{0x83, 0x05, 0x00, 0x00}},
    };
}

class PackTableTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackTableTest, PacksToTheRowAndClearsTheRest) {
    const PackCase& test = GetParam();
    // More room than any row of the table needs, so there are bytes after the row whose clearing
    // can be checked.
    Packed packed(3 * static_cast<uint32_t>(test.pixels.size()) + 8);
    uint16_t length = 0;
    ASSERT_EQ(pack(test.pixels, packed, length), PACK_OK);
    // Must hold before the row is read, since the length decides how many bytes are copied out of
    // the buffer.
    ASSERT_EQ(length, test.packedRow.size());
    EXPECT_EQ(packed.row(length), test.packedRow);
    EXPECT_TRUE(packed.zeroFrom(length));
    EXPECT_TRUE(packed.guardIntact());
}

// The same rows through the reference, so that the reference is known to
// follow the rules before the properties below lean on it.
TEST_P(PackTableTest, ReferenceAgrees) {
    const PackCase& test = GetParam();
    Bytes out;
    const size_t length = referencePack(test.pixels, out);
    // Only the first length bytes of out are the row, so the comparison stops there.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), test.packedRow);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, PackTableTest, ::testing::ValuesIn(packCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Checks every property of one packed row against the reference; the buffer
// holds garbage before the call.
void checkRow(const Bytes& pixels, uint32_t extraRoom = 0) {
    const auto n = static_cast<uint32_t>(pixels.size());
    Bytes expected;
    const size_t expectedLength = referencePack(pixels, expected);
    // Checked first, because the buffer below is sized from this bound plus the one zero byte the
    // encoder wants after the row.
    ASSERT_LE(expectedLength, maxPackedLength(n));

    // packedSize has 16 bits; the widest rows get all of them.
    Packed packed(std::min<uint32_t>(maxPackedLength(n) + 1 + extraRoom, 65535));
    uint16_t length = 0;
    ASSERT_EQ(pack(pixels, packed, length), PACK_OK);
    ASSERT_EQ(length, expectedLength);
    ASSERT_EQ(packed.row(length), Bytes(expected.begin(), expected.begin() + length));
    ASSERT_TRUE(packed.zeroFrom(length));
    ASSERT_TRUE(packed.guardIntact());

    Bytes line(n + GUARD, 0xEE);
    // The line starts as 0xEE, so a pixel that the packed row fails to set would not take the
    // expected value from a cleared buffer. An ASSERT that fails here ends checkRow only, and the
    // calling test goes on.
    ASSERT_EQ(unpackRow(length, packed.bytes.data(), line.data(), static_cast<uint16_t>(n)), 1);
    ASSERT_EQ(Bytes(line.begin(), line.begin() + n), pixels);
}

TEST(PackRowTest, RowsOfEveryRunLength) {
    // Going to 300 passes the group limit of 126 twice, at 127 and at 253, where a single pixel is
    // left over.
    for (size_t run = 1; run <= 300; ++run) {
        SCOPED_TRACE("runs of " + std::to_string(run));
        // Runs of one length, alternating values, with and without a stray pixel.
        Bytes row;
        for (size_t r = 0; r < 5; ++r) {
            row.insert(row.end(), run, static_cast<uint8_t>(r % 2));
        }
        checkRow(row);
        // The value 9 occurs nowhere else in the row, so the stray pixel stays a group of its own
        // or joins a literal, but never lengthens a run.
        checkRow(row + Bytes{0x09});
        checkRow(Bytes{0x09} + row);
        checkRow(alternating(run));
        checkRow(alternating(run) + repeat(0x05, run));
        checkRow(repeat(0x05, run) + alternating(run));
    }
}

TEST(PackRowTest, RandomRowsOfEveryWidthUpTo300) {
    std::mt19937 random(7);
    for (size_t width = 0; width <= 300; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        for (int round = 0; round < 20; ++round) {
            Bytes noise(width);
            for (auto& pixel : noise) {
                // The first ten rounds use two values, which gives many short repeats; the rest
                // use all 256, which gives mostly literals.
                pixel = static_cast<uint8_t>(random() % (round < 10 ? 2 : 256));
            }
            // Every third round leaves 100 more bytes after the row, which must be cleared too.
            checkRow(noise, round % 3 == 0 ? 100 : 0);
            checkRow(runsRow(random, width, 1 + random() % 12, 3));
            checkRow(runsRow(random, width, 300, 256));
        }
    }
}

TEST(PackRowTest, WidestRowsThatFit) {
    std::mt19937 random(65017);
    Bytes noise(65017);
    for (size_t i = 0; i < noise.size(); ++i) {
        // Adding 1 to 255 modulo 256 never gives the previous value again, so the row has no
        // repeats and packs as long as possible.
        noise[i] = static_cast<uint8_t>(i == 0 ? 0 : (noise[i - 1] + 1 + random() % 255));
    }
    checkRow(noise);
    // 65017 pixels make 515 literals of 126 and a last one of 127. With 516 count bytes and the
    // closing zero that is 65534, and the zero after it fills the largest packedSize, 65535.
    ASSERT_EQ(maxPackedLength(65017), 65534u);
    checkRow(runsRow(random, 65017, 10, 4));
    // Wider rows can still fit when they repeat: 65535 equal pixels need 521 runs of two bytes and
    // two zeros, 1044 bytes in all.
    checkRow(runsRow(random, 65535, 300, 256));
    checkRow(repeat(0x42, 65535));
}

TEST(PackRowTest, LongestRowReachesMaxPackedLength) {
    for (const size_t n : {2u, 3u, 127u, 128u, 253u, 1000u}) {
        Bytes row(n);
        for (size_t i = 0; i < n; ++i) {
            // Counts up and wraps from 255 to 0, so neighbours differ. For 253 pixels this gives
            // groups of 126 and 127, and 253 + 2 + 1 = 256 bytes.
            row[i] = static_cast<uint8_t>(i);
        }
        Packed packed(maxPackedLength(static_cast<uint32_t>(n)) + 1);
        uint16_t length = 0;
        ASSERT_EQ(pack(row, packed, length), PACK_OK);
        EXPECT_EQ(length, maxPackedLength(static_cast<uint32_t>(n))) << "n " << n;
    }
}

TEST(PackRowTest, OnlyTheLow16BitsOfWidthCount) {
    const Bytes pixels = {0x05, 0x05, 0x06};
    Packed packed(16);
    uint16_t length = 0;
    // The low 16 bits of 0x10003 are 3, the number of pixels that exist. Using the full value
    // would read far past them.
    ASSERT_EQ(pack(pixels, packed, length, 0x10000u + 3), PACK_OK);
    EXPECT_EQ(packed.row(length), (Bytes{0x82, 0x05, 0x81, 0x06, 0x00}));

    // Here the low 16 bits are 0, so the row counts as empty. The buffer still holds the row
    // packed above, whose bytes must be overwritten.
    ASSERT_EQ(pack({}, packed, length, 0x10000u), PACK_OK);
    EXPECT_EQ(packed.row(length), (Bytes{0x00, 0x00}));
}

TEST(PackRowTest, OnlyTheLow16BitsOfPackedSizeAreCleared) {
    Bytes buffer(64, GARBAGE);
    const uint8_t pixel = 0x05;
    uint16_t length = 0;
    // Calls packRow directly because the pack helper sizes its buffer from the full packedSize.
    // The low 16 bits are 10, so bytes 10 to 63 must keep their garbage.
    ASSERT_EQ(packRow(1, &pixel, buffer.data(), 0x10000u + 10, &length), PACK_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), (Bytes{1, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.end()), Bytes(54, GARBAGE));
}

// A buffer one byte short of the packed row and its zero is refused; the
// first packedSize bytes end up zero and nothing past them is touched.
TEST(PackRowTest, RowThatDoesNotFitIsRefused) {
    std::mt19937 random(3);
    // Short rows of each closing and rows that cross the group limit, so the room runs out at
    // different points within a group.
    std::vector<Bytes> rows = {{},
                               {0x05},
                               {0x05, 0x05},
                               {0x05, 0x05, 0x06},
                               repeat(0x07, 127),
                               alternating(128),
                               alternating(126) + repeat(0x05, 3)};
    for (int r = 0; r < 50; ++r) {
        rows.push_back(runsRow(random, random() % 400, 1 + random() % 20, 4));
    }
    for (const Bytes& row : rows) {
        Bytes expected;
        const auto expectedLength = static_cast<uint32_t>(referencePack(row, expected));
        // Tries each size from nothing up to the first that fits. One pixel packs to 3 bytes:
        // sizes 0 to 3 are refused and 4 is accepted, because of the zero after the row.
        for (uint32_t size = 0; size <= expectedLength + 1; ++size) {
            SCOPED_TRACE("width " + std::to_string(row.size()) + ", packedSize " +
                         std::to_string(size));
            Packed packed(size);
            uint16_t length = 0;
            const int32_t status = pack(row, packed, length);
            ASSERT_TRUE(packed.guardIntact());
            // After a refusal the whole buffer has to be zero, including groups that may have been
            // written before the room ran out.
            ASSERT_TRUE(packed.zeroFrom(status == PACK_OK ? length : 0));
            if (size > expectedLength) {
                ASSERT_EQ(status, PACK_OK);
                ASSERT_EQ(length, expectedLength);
            } else {
                ASSERT_EQ(status, PACK_ERR_NO_ROOM);
                ASSERT_EQ(length, 0);
            }
        }
    }
}

// From 65018 pixels on a row without repeats packs longer than a record
// length holds; the largest packedSize cannot take it.
TEST(PackRowTest, RowsTooWideForARecordAreRefused) {
    // 65018 pixels need 516 literals of 126 and one of 2, so 65018 + 517 + 1 = 65536 bytes, one
    // more than 16 bits can hold.
    for (const uint32_t n : {65018u, 65535u}) {
        Bytes row(n);
        for (size_t i = 0; i < n; ++i) {
            row[i] = static_cast<uint8_t>(i);
        }
        // The largest packedSize whose low 16 bits are the size itself; 65536 would count as 0.
        Packed packed(65535);
        uint16_t length = 0;
        EXPECT_EQ(pack(row, packed, length), PACK_ERR_NO_ROOM) << "n " << n;
        EXPECT_EQ(length, 0);
        EXPECT_TRUE(packed.zeroFrom(0));
        EXPECT_TRUE(packed.guardIntact());
    }
}

} // namespace
