// SPDX-License-Identifier: MIT
#include "test_host.h"

#include <gtest/gtest.h>

namespace {

using testhost::Bytes;
using testhost::cutFile;

// Checks what fltInfo reports about a cut file and which bytes of the host's record it may change.
// The file-based tests build their bytes and hand them to info(), which writes them to disk, opens
// them, fills the shared record with a marker byte and makes the call. The answer is then read
// from that record, so the checks have to come before the next info(). An accepted file changes
// only the filter's own fields, a refused one changes nothing.
class FileInfo : public testhost::HostTest {
  protected:
    // Runs fltInfo on the file with the handle left at `position`, over a
    // record whose every byte is 0xA5 beforehand.
    int32_t info(const Bytes& file, int32_t position = 0) {
        writeFile(image, file);
        const KrnHandle handle = krnFileOpen(image.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
        EXPECT_NE(handle, 0u);
        krnFileSeek(handle, position, KRN_SEEK_START);
        // Refilled before each call, so a field left over from an earlier case can't pass for a
        // fresh answer.
        std::memset(&record, 0xA5, sizeof record);
        FilterInfoRequest request{};
        request.fileHandle = handle;
        request.fileInfo = &record;
        const int32_t status = fltInfo(&request);
        EXPECT_EQ(kctlOpenFiles(), 1); // the handle stays the host's
        krnFileClose(handle);
        return status;
    }

    // The record's bytes that fltInfo does not own are still 0xA5.
    void expectHostBytesUntouched() {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        // The filter owns offsets 0-3, 20-31, 36-40 and 60 onwards. The gaps 4-19, 32-35 and 41-59
        // must keep the marker.
        auto owned = [](size_t offset) {
            return offset < 4 || (offset >= 20 && offset < 32) || (offset >= 36 && offset < 41) ||
                   offset >= 60;
        };
        for (size_t offset = 0; offset < sizeof record; ++offset) {
            if (!owned(offset)) {
                EXPECT_EQ(bytes[offset], 0xA5) << "offset " << offset;
            }
        }
    }

    FileInfoRecord record{};
};

TEST_F(FileInfo, DescribesAValidFile) {
    struct Case {
        Bytes file;
        int32_t width;
        int32_t height;
        uint32_t imageBytes;
    };
    // imageBytes counts rows padded to 4 bytes: width 5 takes 8, times 2 rows is 16. The largest
    // image gives 65536 * 65535 = 4294901760, which fits only an unsigned 32-bit field.
    const Case cases[] = {
        {cutFile(1, 1, {{0x81, 0x05, 0x00}}), 1, 1, 4},
        {cutFile(5, 2, {{0x85, 0x07, 0x00}, {0x85, 0x08, 0x00}}), 5, 2, 16},
        // Rows of a whole number of words take no padding.
        {cutFile(4, 2, {{0x84, 0x07, 0x00}, {0x84, 0x08, 0x00}}), 4, 2, 8},
        {cutFile(64, 3, {{0x00}, {0x00}, {0x00}}), 64, 3, 64 * 3},
        {cutFile(33, 3, {{0x00}, {0x00}, {0x00}}), 33, 3, 36 * 3},
        {cutFile(65535, 65535, std::vector<Bytes>(65535, Bytes{0x00})), 65535, 65535,
         65536u * 65535u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        // Starting inside the header or at the end of the file must give the same answer as
        // starting at 0.
        for (int32_t position : {0, 3, static_cast<int32_t>(c.file.size())}) {
            ASSERT_EQ(info(c.file, position), FLT_OK) << "from position " << position;
            EXPECT_EQ(record.format, CUT_FORMAT_ID);
            EXPECT_EQ(record.width, c.width);
            EXPECT_EQ(record.height, c.height);
            EXPECT_EQ(record.bitsPerPixel, 8);
            EXPECT_EQ(record.imageBytes, c.imageBytes);
            EXPECT_EQ(record.auxByte, 0);
            EXPECT_EQ(record.auxValueA, 0);
            EXPECT_EQ(record.auxValueB, 0);
            expectHostBytesUntouched();
        }
    }
}

TEST_F(FileInfo, BytesAfterTheLastRecordChangeNothing) {
    Bytes file = cutFile(5, 2, {{0x85, 0x07, 0x00}, {0x85, 0x08, 0x00}});
    // Read as another record, 0xFF 0xFF would announce 65535 bytes with only three following. The
    // file passes because the header's two rows are already complete.
    file.insert(file.end(), {0xFF, 0xFF, 0x00, 0x00, 0x12});
    ASSERT_EQ(info(file), FLT_OK);
    EXPECT_EQ(record.imageBytes, 16u);
}

TEST_F(FileInfo, RefusedFileLeavesTheRecordAlone) {
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"width 0", {0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"height 0", {1, 0, 0, 0, 0, 0}},
        {"reserved word set", {1, 0, 1, 0, 1, 0, 1, 0, 0}},
        {"empty file", {}},
        {"header of 5 bytes", {1, 0, 1, 0, 0}},
        {"header alone", {1, 0, 1, 0, 0, 0}},
        {"3 rows announced, 2 held", cutFile(1, 3, {{0x00}, {0x00}})},
        {"record length 0", cutFile(1, 2, {{0x00}, {}})},
        {"one byte of a length",
         [] {
             // One whole record, then half of the second one's two-byte length.
             Bytes f = cutFile(1, 2, {{0x00}});
             f.push_back(0x01);
             return f;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(info(c.file), FLT_ERR_FORMAT);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
        // Covers the filter's own fields too, so a partly filled record fails here.
        for (size_t offset = 0; offset < sizeof record; ++offset) {
            ASSERT_EQ(bytes[offset], 0xA5) << "offset " << offset;
        }
    }
}

TEST_F(FileInfo, HandleZeroIsRefusedWithoutAKernelCall) {
    std::memset(&record, 0xA5, sizeof record);
    FilterInfoRequest request{};
    request.fileInfo = &record;
    // Empties the call log, so that the count below is fltInfo's alone.
    kctlReset();
    EXPECT_EQ(fltInfo(&request), FLT_ERR_FORMAT);
    EXPECT_EQ(kctlLogCount(), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&record)[0], 0xA5);
}

} // namespace
