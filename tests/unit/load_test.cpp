// SPDX-License-Identifier: MIT
#include "format/palette_format.h"
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

namespace {

using testhost::Bytes;
using testhost::cutFile;
using testhost::LoadHost;

// Loads small hand-made CUT images through a LoadHost and checks what comes back: the status, the
// rows handed to the callback, the palette put on the bitmap and the last kernel calls. The
// fixture writes a grey companion palette before each test, so a test that wants it missing or
// malformed changes that file before loading. A test then writes the image, builds the host on its
// path and calls load, normally with the image's width. A palette attached by a load stays with
// the test, which deletes it when done.
class Load : public testhost::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // Entry i is the grey (i, i, i).
        writeFile(palette, testhost::paletteFile([](int i) {
                      const auto grey = static_cast<uint8_t>(i);
                      return PaletteEntry{grey, grey, grey, 0};
                  }));
        kctlReset();
    }

    // The load reuses one line buffer and frees it at the end, so rows are compared through the
    // pixels saved at each callback, never through the buffer pointer.
    std::vector<Bytes> pixelsOf(const LoadHost& host) {
        std::vector<Bytes> rows;
        for (const testhost::RowCall& row : host.rows) {
            rows.push_back(row.pixels);
        }
        return rows;
    }
};

// Row 0 is a run, 0x84 0x07, giving four 7s; row 1 is a literal, 0x04 followed by its four bytes.
// The records also close differently, with two zero bytes and with one, and both must load.
TEST_F(Load, DeliversEveryRowWithItsFlagsAndTheHostsValues) {
    writeFile(image, cutFile(4, 2, {{0x84, 0x07, 0x00, 0x00}, {0x04, 1, 2, 3, 4, 0x00}}));
    LoadHost host(image);
    ASSERT_EQ(host.load(4), FLT_OK);
    ASSERT_EQ(host.rows.size(), 2u);
    EXPECT_EQ(pixelsOf(host), (std::vector<Bytes>{{7, 7, 7, 7}, {1, 2, 3, 4}}));
    for (size_t i = 0; i < 2; ++i) {
        const testhost::RowCall& row = host.rows[i];
        EXPECT_EQ(row.callbackContext, 0xC0FFEEu);
        EXPECT_EQ(row.bitmap, &host.bitmap);
        EXPECT_EQ(row.line, host.rows[0].line); // the same line buffer every row
        EXPECT_EQ(row.rowIndex, i);
        EXPECT_EQ(row.rowCount, 1);
        EXPECT_EQ(row.userData, reinterpret_cast<uintptr_t>(&host));
    }
    // The expected flags are 3 for every row, plus 4 on the first and 8 on the last: 3 + 4 = 7
    // here and 3 + 8 = 11 below.
    EXPECT_EQ(host.rows[0].rowFlags, 7);
    EXPECT_EQ(host.rows[1].rowFlags, 11);

    // Each record buffer is freed after its row's callback, then the line
    // buffer, then the file is closed.
    std::vector<KrnCall> log = testhost::callLog();
    std::vector<int32_t> tail;
    for (size_t i = log.size() - 3; i < log.size(); ++i) {
        tail.push_back(log[i].service);
    }
    EXPECT_EQ(tail, (std::vector<int32_t>{KRN_MEM_FREE, KRN_MEM_FREE, KRN_FILE_CLOSE}));
    deletePalette(host.bitmap.palette);
}

TEST_F(Load, FlagsOfRowsBetweenAndOfASingleRow) {
    // One row is first and last at once, so it carries both marks: 3 + 4 + 8 = 15.
    writeFile(image, cutFile(3, 1, {{0x83, 0x09, 0x00}}));
    LoadHost single(image);
    ASSERT_EQ(single.load(3), FLT_OK);
    ASSERT_EQ(single.rows.size(), 1u);
    EXPECT_EQ(single.rows[0].rowFlags, 15);
    EXPECT_EQ(single.rows[0].pixels, (Bytes{9, 9, 9}));
    deletePalette(single.bitmap.palette);

    // The two middle rows carry neither mark and keep plain 3. These records hold closing bytes
    // and no pixels, yet each one still has to produce a callback.
    writeFile(image, cutFile(1, 4, {{0x00, 0x00}, {0x00}, {0x00}, {0x00}}));
    LoadHost four(image);
    ASSERT_EQ(four.load(1), FLT_OK);
    std::vector<int32_t> flags;
    for (const testhost::RowCall& row : four.rows) {
        flags.push_back(row.rowFlags);
    }
    EXPECT_EQ(flags, (std::vector<int32_t>{7, 3, 3, 11}));
    deletePalette(four.bitmap.palette);
}

// The line buffer is not cleared between rows. Row 0 sets two 3s over zeros, row 1 fills all four
// pixels with 7, row 2 overwrites two of them and leaves 7, 7 behind, and row 3, a lone closing
// byte, shows row 2 again unchanged.
TEST_F(Load, ShortRowsShowWhatThePreviousRowLeftAndTheFirstShowsZeros) {
    writeFile(image,
              cutFile(4, 4, {{0x82, 0x03, 0x00}, {0x84, 0x07, 0x00}, {0x82, 0x05, 0x00}, {0x00}}));
    LoadHost host(image);
    ASSERT_EQ(host.load(4), FLT_OK);
    EXPECT_EQ(pixelsOf(host),
              (std::vector<Bytes>{{3, 3, 0, 0}, {7, 7, 7, 7}, {5, 5, 7, 7}, {5, 5, 7, 7}}));
    deletePalette(host.bitmap.palette);
}

TEST_F(Load, AttachesTheCompanionPalette) {
    writeFile(image, cutFile(1, 1, {{0x00}}));
    LoadHost host(image);
    ASSERT_EQ(host.load(1), FLT_OK);
    std::vector<PaletteEntry> colors = testhost::paletteColors(host.bitmap.palette);
    ASSERT_EQ(colors.size(), 256u);
    // Entry 200 of the fixture's palette is the grey (200, 200, 200), so a shifted or rescaled
    // table would show here.
    EXPECT_EQ(colors[200].red, 200);
    EXPECT_EQ(colors[200].blue, 200);
    deletePalette(host.bitmap.palette);
    // With the bitmap's palette deleted the count must be zero, which proves that the load created
    // no second palette and left it behind.
    EXPECT_EQ(kctlLivePalettes(), 0);
}

TEST_F(Load, MissingPaletteGivesTheDefaultAndAMalformedOneNull) {
    writeFile(image, cutFile(1, 1, {{0x00}}));
    // SetUp has already written a valid palette, so it has to be removed to reach the fallback.
    std::filesystem::remove(palette);
    LoadHost missing(image);
    ASSERT_EQ(missing.load(1), FLT_OK);
    // The default is fetched separately and compared colour by colour, since the two handles need
    // not be equal. Both are deleted below.
    FltPaletteHandle defaultPalette = krnDefaultPalette(8);
    EXPECT_NE(missing.bitmap.palette, nullptr);
    EXPECT_EQ(testhost::paletteColors(missing.bitmap.palette).size(), 256u);
    const auto expected = testhost::paletteColors(defaultPalette);
    const auto got = testhost::paletteColors(missing.bitmap.palette);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(got[i].red, expected[i].red);
        EXPECT_EQ(got[i].green, expected[i].green);
        EXPECT_EQ(got[i].blue, expected[i].blue);
    }
    deletePalette(defaultPalette);
    deletePalette(missing.bitmap.palette);

    // A file that is present but holds 2048 zero bytes does not fall back to the default: the
    // palette becomes null, while the load still succeeds and delivers its row.
    writeFile(palette, Bytes(2048, 0));
    LoadHost malformed(image);
    ASSERT_EQ(malformed.load(1), FLT_OK);
    EXPECT_EQ(malformed.bitmap.palette, nullptr);
    EXPECT_EQ(malformed.rows.size(), 1u);
}

// Success is exactly 1, so the neighbours 0 and 2 must stop the load just as negative values do,
// and each comes back unchanged as the load's status.
TEST_F(Load, CallbackResultOtherThanOneEndsTheLoadAsItsStatus) {
    writeFile(image, cutFile(2, 3, {{0x82, 1, 0}, {0x82, 2, 0}, {0x82, 3, 0}}));
    struct Case {
        uint32_t failingRow;
        int32_t result;
    };
    for (const Case c : {Case{0, 0}, Case{0, 2}, Case{1, -27}, Case{2, -5}, Case{2, 0x7FFFFFFF}}) {
        SCOPED_TRACE(c.result);
        kctlReset();
        LoadHost host(image);
        host.result = [&](uint32_t row) { return row == c.failingRow ? c.result : FLT_OK; };
        EXPECT_EQ(host.load(2), c.result);
        // The failing call is itself recorded, hence the + 1: a failure at row 1 leaves two
        // recorded rows, 0 and 1.
        EXPECT_EQ(host.rows.size(), c.failingRow + 1);
        // Nothing more is read; the line buffer, then the record buffer are
        // freed, then the file is closed.
        std::vector<KrnCall> log = testhost::callLog();
        ASSERT_GE(log.size(), 3u);
        const KrnCall& lineFree = log[log.size() - 3];
        const KrnCall& recordFree = log[log.size() - 2];
        EXPECT_EQ(lineFree.service, KRN_MEM_FREE);
        // Comparing the freed address with the callback's line pointer is what tells the line
        // buffer from the record buffer, as both go through the same service. The pointer is
        // compared and not read.
        EXPECT_EQ(lineFree.args[0], reinterpret_cast<uintptr_t>(host.rows[0].line));
        EXPECT_EQ(recordFree.service, KRN_MEM_FREE);
        EXPECT_EQ(log.back().service, KRN_FILE_CLOSE);
        deletePalette(host.bitmap.palette);
    }
}

TEST_F(Load, BadRowsEndTheLoadAfterTheRowsBefore) {
    const Bytes good = {0x84, 0x07, 0x00};
    struct Case {
        const char* what;
        Bytes file;
        // Counts the callbacks made before the bad row; a row that fails to unpack is not
        // delivered, not even in part.
        size_t rowsDelivered;
    };
    const Case cases[] = {
        {"zero record length", cutFile(4, 2, {good, {}}), 1},
        {"row unpacks past the line", cutFile(4, 2, {good, {0x85, 0x07, 0x00}}), 1},
        {"closing byte neither 00 nor 80", cutFile(4, 1, {{0x84, 0x07, 0x01}}), 0},
        {"file ends after the first record", cutFile(4, 2, {good}), 1},
        {"file ends inside a length",
         [&] {
             // A record length takes two bytes, and this is just the first of them.
             Bytes f = cutFile(4, 2, {good});
             f.push_back(0x03);
             return f;
         }(),
         1},
        {"file ends inside a record",
         [&] {
             Bytes f = cutFile(4, 2, {good});
             // The length says 3 but two bytes follow, so the record lacks its closing byte.
             f.insert(f.end(), {0x03, 0x00, 0x84, 0x07});
             return f;
         }(),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(image, c.file);
        kctlReset();
        LoadHost host(image);
        EXPECT_EQ(host.load(4), FLT_ERR_BAD_ROW);
        EXPECT_EQ(host.rows.size(), c.rowsDelivered);
        // The host starts with the marker 0x5A5A as its palette. It must have been replaced even
        // when row 0 is the bad one, because the palette is attached before the rows are read.
        EXPECT_NE(host.bitmap.palette, reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A}));
        EXPECT_EQ(kctlOpenFiles(), 0);
        EXPECT_EQ(kctlLiveMemBlocks(), 0);
        deletePalette(host.bitmap.palette);
    }
}

TEST_F(Load, RecordCutShortIsABadRowEvenWhenTheMissingBytesWouldUnpack) {
    // The record announces 3 bytes and the file holds 2; a fresh block of
    // zeros would complete it to a valid row of four 07s.
    writeFile(image, {4, 0, 1, 0, 0, 0, 3, 0, 0x84, 0x07});
    // Has to be set before the load, which allocates the record buffer. With this fill the absent
    // third byte would read as a closing 00, so the refusal must come from the short read and not
    // from unpacking.
    kctlSetFreshFill(0x00);
    LoadHost host(image);
    EXPECT_EQ(host.load(4), FLT_ERR_BAD_ROW);
    EXPECT_TRUE(host.rows.empty());
    deletePalette(host.bitmap.palette);
}

// The header is judged before the palette is touched, so on these failures the bitmap still holds
// the 0x5A5A marker. The marker is no real handle, which is why nothing is deleted here.
TEST_F(Load, RefusedBeforeThePaletteLeavesTheBitmapAlone) {
    struct Case {
        const char* what;
        Bytes file;
        int32_t status;
    };
    const Case cases[] = {
        {"width 0", {0, 0, 1, 0, 0, 0, 2, 0, 0x81, 0}, FLT_ERR_FORMAT},
        {"height 0", {1, 0, 0, 0, 0, 0}, FLT_ERR_FORMAT},
        {"reserved word set", {1, 0, 1, 0, 1, 0, 1, 0, 0}, FLT_ERR_FORMAT},
        {"header of 5 bytes", {1, 0, 1, 0, 0}, FLT_ERR_FORMAT},
        {"empty file", {}, FLT_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(image, c.file);
        LoadHost host(image);
        EXPECT_EQ(host.load(1), c.status);
        EXPECT_EQ(host.bitmap.palette, reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A}));
        EXPECT_TRUE(host.rows.empty());
    }
    LoadHost missing(path("missing.cut"));
    EXPECT_EQ(missing.load(1), FLT_ERR_FILE_OPEN);
    EXPECT_EQ(missing.bitmap.palette, reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A}));
}

TEST_F(Load, BytesAfterTheLastRecordAreNeverRead) {
    Bytes file = cutFile(2, 1, {{0x82, 0x04, 0x00}});
    // Reading one row too many would take FF FF as a length of 65535 with 98 bytes behind it, and
    // the load would fail instead of returning FLT_OK.
    file.insert(file.end(), 100, 0xFF);
    writeFile(image, file);
    LoadHost host(image);
    ASSERT_EQ(host.load(2), FLT_OK);
    EXPECT_EQ(host.rows.size(), 1u);
    deletePalette(host.bitmap.palette);
}

TEST_F(Load, LeavesTheBitmapsOtherFieldsAlone) {
    writeFile(image, cutFile(3, 1, {{0x83, 0x09, 0x00}}));
    LoadHost host(image);
    BitmapDescriptor before = host.bitmap;
    ASSERT_EQ(host.load(3), FLT_OK);
    BitmapDescriptor after = host.bitmap;
    // The palette is the one field allowed to change. Its handle is released first, since the next
    // line overwrites it with the old value so that the rest can be compared byte for byte.
    deletePalette(after.palette);
    after.palette = before.palette;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

} // namespace
