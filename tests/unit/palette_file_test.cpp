// SPDX-License-Identifier: MIT
#include "filter/palette_file.h"
#include "format/palette_format.h"
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testhost::Bytes;

using testhost::paletteEntryOffset;

// The 40 header bytes serve both directions: a file made of them alone must be accepted by the
// reader, and the writer must produce them exactly.
const Bytes& kHeader = testhost::paletteHeader();

PaletteEntry expectedColor(int i) {
    // Blue wraps modulo 256, so entry 37 has 259 - 256 = 3. Red and green run in opposite
    // directions, so swapped channels or shifted entries show up.
    return {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 0};
}

void expectColors(const std::vector<PaletteEntry>& colors,
                  const std::function<PaletteEntry(int)>& expected) {
    // A fatal failure returns from this helper only, before the loop can index past the end of a
    // short vector.
    ASSERT_EQ(colors.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        const PaletteEntry want = expected(i);
        const PaletteEntry got = colors[static_cast<size_t>(i)];
        EXPECT_TRUE(got.red == want.red && got.green == want.green && got.blue == want.blue &&
                    got.flags == 0)
            << "entry " << i << ": " << int(got.red) << "," << int(got.green) << ","
            << int(got.blue) << " flags " << int(got.flags);
    }
}

PaletteEntry black(int) {
    return {0, 0, 0, 0};
}

// A 2048-byte palette file with colour i = (i, 255 - i, i * 7).
Bytes paletteFileBytes() {
    return testhost::paletteFile(expectedColor);
}

// Tests put bytes at `palette` but hand the reader and writer `image`, so each call also depends
// on the palette path being derived from the image path.
class PaletteFile : public testhost::HostTest {
  protected:
    // Reads the palette of imagePath. Once the reader has returned, its
    // holdings show neither the file nor the block; `made` is the palette
    // they show.
    FltPaletteHandle read(const std::string& imagePath) {
        // Zeroed first, so a null `made` afterwards means that the reader recorded no palette of
        // its own.
        PaletteHoldings holdings{};
        FltPaletteHandle handle = readPaletteFile(imagePath.c_str(), holdings);
        EXPECT_EQ(holdings.file, 0u);
        EXPECT_EQ(holdings.block, nullptr);
        made = holdings.palette;
        return handle;
    }

    // Reads the palette, returns its colours and deletes it.
    std::vector<PaletteEntry> readColors() {
        FltPaletteHandle handle = read(image);
        EXPECT_NE(handle, nullptr);
        // This holds only when the palette was built from a file. With the kernel's default
        // palette `made` stays null, so tests of that case call read() directly.
        EXPECT_EQ(made, handle);
        std::vector<PaletteEntry> colors = testhost::paletteColors(handle);
        // The colours are copied out before the palette goes, so the caller has no handle to
        // release.
        deletePalette(handle);
        return colors;
    }

    FltPaletteHandle made = nullptr;
};

TEST_F(PaletteFile, ReaderGivesTheColoursOfEveryEntry) {
    writeFile(palette, paletteFileBytes());
    expectColors(readColors(), expectedColor);
}

TEST_F(PaletteFile, ReaderReadsInFileOrderOneCallPerEntryAndPaddingByte) {
    writeFile(palette, paletteFileBytes());
    kctlReset();
    FltPaletteHandle handle = read(image);
    std::vector<uint32_t> counts;
    for (const KrnCall& call : testhost::callLog()) {
        if (call.service == KRN_FILE_READ) {
            // The third argument of a read call is the number of bytes asked for.
            counts.push_back(static_cast<uint32_t>(call.args[2]));
        }
    }
    std::vector<uint32_t> expected = {40};
    for (int i = 0; i < 256; ++i) {
        if (i == 78) {
            // Entry 78 would start at 40 + 78 * 6 = 508 and cross the 512-byte boundary. Four
            // single-byte reads move on to 512 instead.
            expected.insert(expected.end(), 4, 1);
        } else if (i == 163 || i == 248) {
            // A block without the header holds 85 entries, 510 bytes, which leaves two bytes of
            // padding. Entries 163 (78 + 85) and 248 (163 + 85) therefore start at 1024 and 1536.
            expected.insert(expected.end(), 2, 1);
        }
        expected.push_back(6);
    }
    EXPECT_EQ(counts, expected); // nothing after offset 1583 is read
    deletePalette(handle);
}

TEST_F(PaletteFile, ReaderIgnoresHighBytesPaddingAndHeaderFieldsItDoesNotCheck) {
    Bytes file = paletteFileBytes();
    file[2] = 0x12; // formatCode
    file[4] = 0x34; // zero word
    file[12] = 0x00;
    file[39] = 0x99;
    for (int i = 0; i < 256; ++i) {
        const size_t at = paletteEntryOffset(i);
        // A colour level takes two bytes, low byte first. The odd offsets are the high bytes,
        // which must not affect the result.
        file[at + 1] = file[at + 3] = file[at + 5] = 0xEE;
    }
    // These are the gaps before entries 78, 163 and 248, at the ends of the first three 512-byte
    // blocks.
    for (size_t pad : {508u, 509u, 510u, 511u, 1022u, 1023u, 1534u, 1535u}) {
        file[pad] = 0xDD;
    }
    writeFile(palette, file);
    expectColors(readColors(), expectedColor);
}

TEST_F(PaletteFile, ReaderTakesA1584ByteFileLikeTheWholeOne) {
    Bytes file = paletteFileBytes();
    // The last eight entries start at 1536 and end at 1536 + 8 * 6 = 1584, so only the unused tail
    // is cut off.
    file.resize(1584);
    writeFile(palette, file);
    expectColors(readColors(), expectedColor);
}

TEST_F(PaletteFile, ReaderMakesMissingEntriesBlack) {
    writeFile(palette, kHeader);
    expectColors(readColors(), black);

    Bytes file = paletteFileBytes();
    // Entry 100 starts at 512 + 22 * 6 = 644, so the file is 647 bytes long. Red (100, 0) and the
    // low byte of green (155) survive, while blue, 700 mod 256 = 188 in the full file, becomes 0.
    file.resize(paletteEntryOffset(100) + 3); // ends inside entry 100
    writeFile(palette, file);
    expectColors(readColors(), [](int i) {
        return i < 100 ? expectedColor(i) : i == 100 ? PaletteEntry{100, 155, 0, 0} : black(i);
    });
}

TEST_F(PaletteFile, MissingFileGivesTheKernelsDefaultPalette) {
    // No palette file has been written in this test, so the open finds nothing.
    FltPaletteHandle handle = read(image);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(made, nullptr); // the kernel's, not the reader's
    bool defaultAsked = false;
    for (const KrnCall& call : testhost::callLog()) {
        if (call.service == KRN_DEFAULT_PALETTE) {
            defaultAsked = true;
            EXPECT_EQ(call.args[0], 8u);
            EXPECT_EQ(call.result, reinterpret_cast<intptr_t>(handle));
        }
        EXPECT_NE(call.service, KRN_FILE_READ);
    }
    EXPECT_TRUE(defaultAsked);
    // The default palette is also the caller's to delete, although the reader's holdings never
    // showed it.
    deletePalette(handle);
}

// A file that exists but is malformed gives null, unlike a missing one, which gives the default
// palette.
TEST_F(PaletteFile, MalformedHeaderGivesNullAndClosesTheFile) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        size_t length;
    };
    const Case cases[] = {
        {"first signature byte", 0, 'a', PAL_FILE_SIZE},
        {"second signature byte", 1, 'X', PAL_FILE_SIZE},
        {"byte 6 not 10", 6, 11, PAL_FILE_SIZE},
        {"byte 7 not 0", 7, 1, PAL_FILE_SIZE},
        {"header of 39 bytes", 0, 'A', 39},
        {"empty file", 0, 'A', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = paletteFileBytes();
        // The byte is set while the file still has its full length. After the cut to 0 bytes,
        // offset 0 would be out of range.
        file[c.offset] = c.value;
        file.resize(c.length);
        writeFile(palette, file);
        kctlReset();
        EXPECT_EQ(read(image), nullptr);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(kctlOpenFiles(), 0);
        EXPECT_EQ(kctlLivePalettes(), 0);
    }
}

TEST_F(PaletteFile, SystemFailuresGiveNullAndReleaseTheBlock) {
    writeFile(palette, paletteFileBytes());
    for (int32_t service : {SYS_GLOBAL_ALLOC, SYS_GLOBAL_LOCK, SYS_CREATE_PALETTE}) {
        SCOPED_TRACE(service);
        kctlReset();
        kctlFailCall(service, 1, 0);
        EXPECT_EQ(read(image), nullptr);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(kctlOpenFiles(), 0);
        EXPECT_EQ(kctlLiveGlobalBlocks(), 0);
        const std::vector<int32_t> releases = testhost::services(
            testhost::callLog(), {KRN_FILE_CLOSE, SYS_GLOBAL_UNLOCK, SYS_GLOBAL_FREE});
        // Only what was acquired is released. A failed allocation leaves no block, a failed lock
        // leaves one to free without unlocking, and a failed palette creation leaves one to unlock
        // and then free. The file is closed before the block is released in all three cases.
        const std::vector<int32_t> expected =
            service == SYS_GLOBAL_ALLOC ? std::vector<int32_t>{KRN_FILE_CLOSE}
            : service == SYS_GLOBAL_LOCK
                ? std::vector<int32_t>{KRN_FILE_CLOSE, SYS_GLOBAL_FREE}
                : std::vector<int32_t>{KRN_FILE_CLOSE, SYS_GLOBAL_UNLOCK, SYS_GLOBAL_FREE};
        EXPECT_EQ(releases, expected);
    }
}

TEST_F(PaletteFile, WriterWritesTheWholeLayout) {
    std::vector<PaletteEntry> colors;
    for (int i = 0; i < 256; ++i) {
        // The nonzero flags must not reach the file, which has no place for them. Levels wrap here
        // too: entry 255 has red 0.
        colors.push_back({static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 2),
                          static_cast<uint8_t>(i + 3), 0x05});
    }
    BitmapDescriptor bitmap{};
    bitmap.palette = testhost::makePalette(colors);
    writeFile(palette, Bytes(5000, 0x77)); // an older, longer file is replaced
    ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK);
    // The writer only borrows the palette, so the test deletes it.
    deletePalette(bitmap.palette);

    const Bytes file = readFile(palette);
    // Fatal on a wrong size, because the ranges below reach up to byte 46.
    ASSERT_EQ(file.size(), size_t{PAL_FILE_SIZE});
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 40), kHeader);
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 46), (Bytes{1, 0, 2, 0, 3, 0}));
    Bytes expected(file.size(), 0);
    std::copy(kHeader.begin(), kHeader.end(), expected.begin());
    for (int i = 0; i < 256; ++i) {
        // For entry 78 this gives 79, 0, 80, 0, 81, 0 from offset 512, and the zeros come from the
        // initial fill.
        expected[paletteEntryOffset(i)] = static_cast<uint8_t>(i + 1);
        expected[paletteEntryOffset(i) + 2] = static_cast<uint8_t>(i + 2);
        expected[paletteEntryOffset(i) + 4] = static_cast<uint8_t>(i + 3);
    }
    EXPECT_EQ(file, expected); // padding and the last 464 bytes zero, high bytes zero
}

TEST_F(PaletteFile, WriterMakesMissingEntriesBlack) {
    BitmapDescriptor bitmap{};
    // A null palette is no error: a file is still written, with all 256 entries black.
    ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK); // null palette
    expectColors(readColors(), black);

    std::vector<PaletteEntry> sixteen;
    for (int i = 0; i < 16; ++i) {
        sixteen.push_back(expectedColor(i));
    }
    bitmap.palette = testhost::makePalette(sixteen);
    ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK);
    deletePalette(bitmap.palette);
    // A short palette does not shorten the file; the other 240 entries are written as zeros.
    EXPECT_EQ(readFile(palette).size(), size_t{PAL_FILE_SIZE});
    expectColors(readColors(), [](int i) { return i < 16 ? expectedColor(i) : black(i); });
}

TEST_F(PaletteFile, WriterMakes729WritesInFileOrder) {
    BitmapDescriptor bitmap{};
    kctlReset();
    ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK);
    int forty = 0, six = 0, one = 0, other = 0;
    for (const KrnCall& call : testhost::callLog()) {
        // Without seeks, padding has to be written out byte by byte.
        EXPECT_NE(call.service, KRN_FILE_SEEK);
        if (call.service == KRN_FILE_WRITE) {
            const auto count = call.args[2];
            (count == 40 ? forty : count == 6 ? six : count == 1 ? one : other)++;
        }
    }
    EXPECT_EQ(forty, 1);
    EXPECT_EQ(six, 256);
    // The gaps take 4 + 2 + 2 bytes and the tail 2048 - 1584 = 464, together 472. With the header
    // and 256 entries that makes 729 writes.
    EXPECT_EQ(one, 472);
    EXPECT_EQ(other, 0);
}

TEST_F(PaletteFile, WriterThatCannotCreateTheFileReportsIt) {
    BitmapDescriptor bitmap{};
    const std::string inMissingDir = path("no/such/dir/image.cut");
    // The zeroed descriptor is not the cause, since a null palette is accepted elsewhere; the
    // missing directory is.
    EXPECT_EQ(writePaletteFile(inMissingDir.c_str(), &bitmap), FLT_ERR_FILE_OPEN);
}

TEST_F(PaletteFile, PathTooLongIsTreatedAsAFileThatCannotBeOpened) {
    // The 300-byte base name is too long for a palette path, so deriving the name fails before any
    // file is touched.
    const std::string longImage = path(std::string(300, 'x') + ".cut");
    BitmapDescriptor bitmap{};
    kctlReset();
    EXPECT_EQ(writePaletteFile(longImage.c_str(), &bitmap), FLT_ERR_FILE_OPEN);
    FltPaletteHandle handle = read(longImage);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(made, nullptr);
    // The log covers both the writer and the reader, so the single entry expected below shows that
    // neither tried an open.
    const std::vector<int32_t> calls =
        testhost::services(testhost::callLog(), {KRN_FILE_OPEN, KRN_DEFAULT_PALETTE});
    EXPECT_EQ(calls, std::vector<int32_t>{KRN_DEFAULT_PALETTE}); // no open was tried
    deletePalette(handle);
}

TEST_F(PaletteFile, RoundTripThroughWriterAndReader) {
    std::vector<PaletteEntry> colors;
    for (int i = 0; i < 256; ++i) {
        // The factors 31 and 17 are odd, so red and green each take all 256 values, in scattered
        // order. Entry 9 has red 279 - 256 = 23.
        colors.push_back({static_cast<uint8_t>(i * 31), static_cast<uint8_t>(i * 17 + 3),
                          static_cast<uint8_t>(255 - i), 0});
    }
    BitmapDescriptor bitmap{};
    bitmap.palette = testhost::makePalette(colors);
    ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK);
    // Deleted before the reading, so the colours compared below can come only from the file.
    deletePalette(bitmap.palette);
    expectColors(readColors(), [&](int i) { return colors[static_cast<size_t>(i)]; });
}

} // namespace
