// SPDX-License-Identifier: MIT
#include "filter/drivers.h"
#include "format/palette_format.h"
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>

namespace {

using testhost::Bytes;
using testhost::ConversionCall;
using testhost::SaveHost;

// Each test sets up a simulated host with a bitmap, runs one save and then looks at the result,
// the files on disk, the recorded conversion calls or the kernel call log. Together they fix the
// order of a save: the bitmap is checked, the image file is created, the conversion begins, the
// packed row buffer is allocated, rows are fetched and written, and the palette file follows. The
// failure tests stop a save at successive points and check what is left on disk and whether the
// conversion was ended.
class Save : public testhost::HostTest {
  protected:
    static bool exists(const std::string& file) { return std::filesystem::exists(file); }
};

TEST_F(Save, WritesTheHeaderAndPackedRowsByteForByte) {
    SaveHost host(image, 2, 1);
    host.image = {{0x05, 0x06}};
    ASSERT_EQ(host.save(), FLT_OK);
    // Width 2 and height 1 as 16-bit values, low byte first, two zero bytes, then the record
    // length 4. The record is a literal group of two pixels, 0x05 and 0x06, closed by a zero byte.
    EXPECT_EQ(readFile(image),
              (Bytes{0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x05, 0x06, 0x00}));
    EXPECT_EQ(readFile(palette).size(), size_t{PAL_FILE_SIZE});
}

TEST_F(Save, PassesTheConversionArgumentsAsTheHostExpects) {
    SaveHost host(image, 3, 4);
    host.image.assign(4, Bytes{1, 2, 3});
    host.newConversionArgA = 0xAAA;
    ASSERT_EQ(host.save(), FLT_OK);
    // One begin, four fetches for the four rows, and one end.
    ASSERT_EQ(host.calls.size(), 6u);
    const ConversionCall& begin = host.calls[0];
    EXPECT_EQ(begin.kind, ConversionCall::Begin);
    EXPECT_EQ(begin.bitmap, &host.bitmap);
    EXPECT_EQ(begin.args[1], 8u); // bits per pixel
    // Begin gets the address of the request's own field and writes the new value through it. The
    // fetches must then pass 0xAAA, so the save has to read the field after begin and not use a
    // value kept from before.
    const auto argAAddress =
        reinterpret_cast<uintptr_t>(&host.request) + offsetof(FilterSaveRequest, conversionArgA);
    EXPECT_EQ(begin.args[2], argAAddress);
    EXPECT_EQ(begin.args[4], 1u);
    EXPECT_EQ(begin.args[5], 0xB2u);
    EXPECT_EQ(begin.args[6], 0xC3u);
    for (int row = 0; row < 4; ++row) {
        const ConversionCall& fetch = host.calls[static_cast<size_t>(1 + row)];
        EXPECT_EQ(fetch.kind, ConversionCall::Fetch);
        EXPECT_EQ(fetch.args[0], 0x51u); // the state begin set
        // Each row is fetched into the same host memory, so a row has to be packed before the next
        // fetch overwrites it.
        EXPECT_EQ(fetch.args[1], reinterpret_cast<uintptr_t>(host.rowMemory.data()));
        EXPECT_EQ(fetch.args[2], static_cast<uintptr_t>(row));
        EXPECT_EQ(fetch.args[3], 1u);
        EXPECT_EQ(fetch.args[4], 0xAAAu); // the value begin stored through the address
        EXPECT_EQ(fetch.args[5], 0xB2u);
        EXPECT_EQ(fetch.args[6], 0xC3u);
        EXPECT_EQ(fetch.args[7], 0xE7u);
    }
    const ConversionCall& end = host.calls[5];
    EXPECT_EQ(end.kind, ConversionCall::End);
    // End takes the addresses of the variables, the same ones begin was given, while the fetches
    // take the values stored in them.
    EXPECT_EQ(end.args[0], begin.args[0]); // address of conversionState
    EXPECT_EQ(end.args[1], argAAddress);
    EXPECT_EQ(end.args[2], begin.args[3]); // address of rowBuffer
    EXPECT_EQ(end.args[3], begin.args[7]); // address of conversionExtra
}

TEST_F(Save, PreparesTheBitmapOnlyWhenAsked) {
    // The value -1 shows that anything other than 0 asks for preparation, not just positive flags.
    for (int32_t prepareFlag : {0, 1, -1}) {
        SCOPED_TRACE(prepareFlag);
        // Each pass needs a fresh call log, as the expected order covers a single save.
        kctlReset();
        SaveHost host(image, 1, 1);
        host.image = {{9}};
        host.bitmap.prepareFlag = prepareFlag;
        ASSERT_EQ(host.save(), FLT_OK);
        const std::vector<KrnCall> log = testhost::callLog();
        const std::vector<int32_t> order =
            testhost::services(log, {KRN_PREPARE_BITMAP, KRN_MEM_ALLOC, KRN_FILE_OPEN});
        // The first open is the image file and the last the palette file. Preparation, when asked
        // for, falls after the image file is opened and before the row buffer is allocated.
        if (prepareFlag == 0) {
            EXPECT_EQ(order, (std::vector<int32_t>{KRN_FILE_OPEN, KRN_MEM_ALLOC, KRN_FILE_OPEN}));
        } else {
            EXPECT_EQ(order, (std::vector<int32_t>{KRN_FILE_OPEN, KRN_PREPARE_BITMAP, KRN_MEM_ALLOC,
                                                   KRN_FILE_OPEN}));
        }
        for (const KrnCall& call : log) {
            if (call.service == KRN_PREPARE_BITMAP) {
                EXPECT_EQ(call.args[0], 0u);
                EXPECT_EQ(call.args[1], reinterpret_cast<uintptr_t>(&host.bitmap));
                EXPECT_EQ(call.args[2], 0u); // flags
            }
        }
    }
}

// The image file and then its palette file are created, or emptied, for
// reading and writing with the write permission: 0x302 and 0x80, the values
// of the platform's low-level open.
TEST_F(Save, CreatesBothFilesReadWriteWithWritePermission) {
    SaveHost host(image, 1, 1);
    host.image = {{4}};
    ASSERT_EQ(host.save(), FLT_OK);
    std::vector<KrnCall> opens;
    for (const KrnCall& call : testhost::callLog()) {
        if (call.service == KRN_FILE_OPEN) {
            opens.push_back(call);
        }
    }
    ASSERT_EQ(opens.size(), 2u);
    // Compares the pointer, not the text: the open call must get the request's own file name.
    EXPECT_EQ(opens[0].args[0], reinterpret_cast<uintptr_t>(host.request.fileName));
    for (const KrnCall& open : opens) {
        EXPECT_EQ(open.args[1], 0x302u);
        EXPECT_EQ(open.args[2], 0x80u);
    }
}

TEST_F(Save, RefusesOtherDepthsBeforeTouchingTheDisk) {
    // Existing contents make an early open visible, since opening for a save empties the file. The
    // three bytes must survive each refusal.
    writeFile(image, Bytes{1, 2, 3});
    for (int32_t depth : {1, 4, 16, 24, 32, 0}) {
        SCOPED_TRACE(depth);
        SaveHost host(image, 2, 2);
        host.bitmap.bitsPerPixel = depth;
        EXPECT_EQ(host.save(), FLT_ERR_BITS_PER_PIXEL);
        EXPECT_TRUE(host.calls.empty());
    }
    EXPECT_EQ(readFile(image), (Bytes{1, 2, 3}));
    EXPECT_FALSE(exists(palette));
}

TEST_F(Save, RefusesBitmapsTheFormatCannotHoldBeforeCreatingTheFile) {
    struct Case {
        uint32_t width;
        int32_t height;
    };
    // 65018 is one more than the widest row allowed. 65536 and 70000 would become 0 and 4464 if
    // cut to the header's 16 bits, so they must be refused before any narrowing.
    for (const Case c : {Case{0, 1}, Case{65018, 1}, Case{65536, 1}, Case{70000, 1},
                         Case{0xFFFFFFFF, 1}, Case{1, 0}, Case{1, -1}, Case{1, 65536}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        SaveHost host(image, c.width, c.height);
        EXPECT_EQ(host.save(), FLT_ERR_FORMAT);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_FALSE(exists(image));
        EXPECT_FALSE(exists(palette));
    }
}

TEST_F(Save, PackedRowBufferFitsTheLongestRow) {
    EXPECT_EQ(packedBufferSize(1), 4);
    // Up to this width the size is three bytes a pixel plus 1: 3 * 21844 + 1 = 65533. One pixel
    // more would give 65536, above 65535, and the tighter formula takes over.
    EXPECT_EQ(packedBufferSize(21844), 65533);
    EXPECT_EQ(packedBufferSize(21845), 21845 + 3 + (21845 - 2) / 126);
    // 65017 + 3 + 65015 / 126 = 65017 + 3 + 515 = 65535, the largest 16-bit value. The same sum
    // for 65018 gives 65537, which is why that width is refused.
    EXPECT_EQ(packedBufferSize(65017), 65535);
    for (uint32_t width : {1u, 2u, 127u, 21844u, 21845u, 40000u, 65017u}) {
        EXPECT_GE(packedBufferSize(width), maxPackedLength(width) + 1) << width;
    }
}

TEST_F(Save, BeginThatFailsIsTheStatusAndLeavesAnEmptyFile) {
    // Both 0 and the positive 2 count as failures, and the host's number is returned unchanged.
    for (int32_t result : {0, 2, -27, -1000}) {
        SCOPED_TRACE(result);
        SaveHost host(image, 2, 2);
        host.beginResult = result;
        EXPECT_EQ(host.save(), result);
        EXPECT_EQ(host.count(ConversionCall::Fetch), 0);
        // A conversion that did not begin must not be ended. The file exists but is empty, because
        // it is created before begin and the header is written after it.
        EXPECT_EQ(host.count(ConversionCall::End), 0);
        EXPECT_TRUE(readFile(image).empty());
        EXPECT_FALSE(exists(palette));
    }
}

TEST_F(Save, FailedFetchKeepsTheRowsWrittenAndWritesNoPalette) {
    SaveHost host(image, 3, 10);
    for (uint8_t row = 0; row < 10; ++row) {
        host.image.push_back({row, row, row});
    }
    host.failFetchAt = 3;
    EXPECT_EQ(host.save(), FLT_ERR_FORMAT);
    // Once begin has succeeded, end is owed exactly once, also after a failed fetch, and it is the
    // last call to the host.
    EXPECT_EQ(host.count(ConversionCall::End), 1);
    EXPECT_EQ(host.calls.back().kind, ConversionCall::End);
    // Fetches 0 to 2 succeed and their rows stay in the file. The header still gives the full
    // height of 10, so it is not corrected to the rows written.
    Bytes expected = testhost::cutFile(3, 10, {{0x83, 0, 0, 0}, {0x83, 1, 0, 0}, {0x83, 2, 0, 0}});
    EXPECT_EQ(readFile(image), expected);
    EXPECT_FALSE(exists(palette));
}

TEST_F(Save, NoMemoryEndsTheConversionAndLeavesAnEmptyFile) {
    SaveHost host(image, 2, 2);
    // Fails the first allocation, which comes after begin. That is why end is still expected, and
    // the empty file shows that the header waits for the buffer.
    kctlFailCall(KRN_MEM_ALLOC, 1, 0);
    EXPECT_EQ(host.save(), FLT_ERR_NO_MEMORY);
    EXPECT_EQ(host.count(ConversionCall::End), 1);
    EXPECT_TRUE(readFile(image).empty());
}

TEST_F(Save, FileThatCannotBeCreatedIsReported) {
    SaveHost host(path("no/such/dir/image.cut"), 2, 2);
    EXPECT_EQ(host.save(), FLT_ERR_FILE_OPEN);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Save, PaletteFileThatCannotBeWrittenDoesNotFailTheSave) {
    SaveHost host(image, 1, 1);
    host.image = {{4}};
    // The second open is the palette file's, so the image is written in full and the save still
    // reports success.
    kctlFailCall(KRN_FILE_OPEN, 2, 0);
    EXPECT_EQ(host.save(), FLT_OK);
    EXPECT_EQ(readFile(image), (Bytes{1, 0, 1, 0, 0, 0, 3, 0, 1, 4, 0}));
    EXPECT_FALSE(exists(palette));
}

TEST_F(Save, WritesTheBitmapsPalette) {
    SaveHost host(image, 1, 1);
    host.image = {{4}};
    host.bitmap.palette = testhost::makePalette({{1, 2, 3, 0}, {4, 5, 6, 0}});
    ASSERT_EQ(host.save(), FLT_OK);
    deletePalette(host.bitmap.palette);
    const Bytes file = readFile(palette);
    ASSERT_EQ(file.size(), size_t{PAL_FILE_SIZE});
    // Each colour takes six bytes: red, green and blue as 16-bit values, low byte first. The
    // twelve bytes from offset 40 are therefore the two colours given, and the file keeps its full
    // size although the palette has only two entries.
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 52),
              (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
}

} // namespace
