// SPDX-License-Identifier: MIT
// The whole read path on arbitrary files: fltInfo and fltLoad through the
// stand-in kernel, an arbitrary CUT file and, beside it, an arbitrary palette
// file (or none). Every answer is checked against a plain reading of the
// format: the status, every row delivered (index, flags, pixels), the palette
// stored; and afterwards nothing may be left open or allocated.
//
// Input: palette length (2 bytes, little-endian; top bit set: no palette
// file), the row at which the callback stops the load (1 byte; 0 never), the
// offset the host leaves the info handle at (1 byte), the palette bytes, then
// the CUT file.
#include "filter/filter.h"
#include "filter/platform.h"
#include "format/cut_format.h"
#include "fuzz_support.h"
#include "kernel_control.h"

#include <string.h>

namespace {

constexpr size_t CONTROL_BYTES = 4;
constexpr uint8_t UNTOUCHED = 0xA5;

uint16_t word(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// What fltInfo should make of the file: the header must be whole, with a
// width and a height and a zero reserved word, and every record's length
// must be there and not 0. A record's bytes need not be.
bool referenceInfo(const uint8_t* file, size_t size) {
    if (size < CUT_HEADER_SIZE || word(file) == 0 || word(file + 2) == 0 || word(file + 4) != 0) {
        return false;
    }
    size_t at = CUT_HEADER_SIZE;
    for (uint32_t row = 0; row < word(file + 2); ++row) {
        if (at + 2 > size || word(file + at) == 0) {
            return false;
        }
        at += 2u + word(file + at);
    }
    return true;
}

// One load as the callback sees it, with the reference rows it is checked
// against: the line as the rows so far define it, and where the next record
// starts.
struct LoadCheck {
    const uint8_t* file;
    size_t size;
    uint16_t width;
    uint16_t height;
    uint32_t stopRow; // the callback returns stopResult here; above height: never
    int32_t stopResult;
    BitmapDescriptor* bitmap;
    uint32_t rowsSeen = 0;
    bool stopped = false;
    const uint8_t* line = nullptr;
    size_t at = CUT_HEADER_SIZE;
    std::vector<uint8_t> expected;
    std::vector<bool> defined;
};

constexpr uintptr_t CALLBACK_CONTEXT = 0xC0FFEE;

// Reads the next record as the load must: a whole length, not 0, a whole
// record, one that decodes into the width. Updates the reference line.
bool nextReferenceRow(LoadCheck& check) {
    if (check.at + 2 > check.size) {
        return false;
    }
    const uint16_t length = word(check.file + check.at);
    if (length == 0 || check.at + 2 + length > check.size) {
        return false;
    }
    const fuzz::Decoded row = fuzz::referenceDecode(check.file + check.at + 2, length, check.width);
    if (!row.ok) {
        return false;
    }
    for (size_t i = 0; i < row.out.size(); ++i) {
        check.expected[i] = row.out[i];
        check.defined[i] = true;
    }
    check.at += 2u + length;
    return true;
}

int32_t FLT_CALL onRow(uintptr_t callbackContext, BitmapDescriptor* bitmap, uint8_t* line,
                       int32_t rowFlags, uint32_t rowIndex, int32_t rowCount, uintptr_t userData) {
    auto& check = *reinterpret_cast<LoadCheck*>(userData);
    FUZZ_CHECK(callbackContext == CALLBACK_CONTEXT);
    FUZZ_CHECK(bitmap == check.bitmap);
    FUZZ_CHECK(rowCount == 1);
    FUZZ_CHECK(rowIndex == check.rowsSeen && rowIndex < check.height);
    const int32_t flags = ROW_FLAGS_ALWAYS | (rowIndex == 0 ? ROW_FLAG_FIRST : 0) |
                          (rowIndex + 1u == check.height ? ROW_FLAG_LAST : 0);
    FUZZ_CHECK(rowFlags == flags);
    FUZZ_CHECK(check.line == nullptr || line == check.line);
    check.line = line;
    FUZZ_CHECK(nextReferenceRow(check));
    for (size_t i = 0; i < check.width; ++i) {
        FUZZ_CHECK(!check.defined[i] || line[i] == check.expected[i]);
    }
    ++check.rowsSeen;
    check.stopped = rowIndex == check.stopRow;
    return check.stopped ? check.stopResult : FLT_OK;
}

void checkNothingHeld() {
    FUZZ_CHECK(kctlOpenFiles() == 0);
    FUZZ_CHECK(kctlLiveMemBlocks() == 0);
    FUZZ_CHECK(kctlLiveGlobalBlocks() == 0);
    FUZZ_CHECK(kctlLivePalettes() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < CONTROL_BYTES) {
        return 0;
    }
    const bool hasPalette = (data[1] & 0x80) == 0;
    const size_t palWanted = word(data) & 0x7FFFu;
    const uint8_t stop = data[2];
    const uint8_t infoOffset = data[3];
    const size_t left = size - CONTROL_BYTES;
    const size_t palSize = hasPalette ? (palWanted < left ? palWanted : left) : 0;
    const uint8_t* pal = data + CONTROL_BYTES;
    const uint8_t* file = pal + palSize;
    const size_t fileSize = left - palSize;

    const std::string& dir = fuzz::scratchDir();
    const std::string image = dir + "/image.cut";
    const std::string palette = dir + "/image.PAL";
    FUZZ_CHECK(fuzz::writeWholeFile(image, file, fileSize));
    if (hasPalette) {
        FUZZ_CHECK(fuzz::writeWholeFile(palette, pal, palSize));
    } else {
        unlink(palette.c_str());
    }

    // fltInfo on a handle the host opened and left somewhere in the file.
    const bool infoAccepts = referenceInfo(file, fileSize);
    FileInfoRecord info;
    memset(&info, UNTOUCHED, sizeof info);
    FilterInfoRequest infoRequest;
    memset(&infoRequest, 0, sizeof infoRequest);
    infoRequest.fileHandle = krnFileOpen(image.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    FUZZ_CHECK(infoRequest.fileHandle != 0);
    infoRequest.fileInfo = &info;
    krnFileSeek(infoRequest.fileHandle, infoOffset, KRN_SEEK_START);
    const int32_t infoStatus = fltInfo(&infoRequest);
    FUZZ_CHECK(kctlOpenFiles() == 1);
    krnFileClose(infoRequest.fileHandle);
    if (infoAccepts) {
        const uint32_t width = word(file);
        const uint32_t height = word(file + 2);
        FUZZ_CHECK(infoStatus == FLT_OK);
        FUZZ_CHECK(info.format == CUT_FORMAT_ID);
        FUZZ_CHECK(info.width == static_cast<int32_t>(width));
        FUZZ_CHECK(info.height == static_cast<int32_t>(height));
        FUZZ_CHECK(info.bitsPerPixel == 8);
        FUZZ_CHECK(info.imageBytes == (width * 8 + 31) / 32 * 4 * height);
        FUZZ_CHECK(info.auxByte == 0 && info.auxValueA == 0 && info.auxValueB == 0);
        for (uint8_t byte : info.reserved4) {
            FUZZ_CHECK(byte == UNTOUCHED);
        }
    } else {
        FUZZ_CHECK(infoStatus == FLT_ERR_FORMAT);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        for (size_t i = 0; i < sizeof info; ++i) {
            FUZZ_CHECK(bytes[i] == UNTOUCHED);
        }
    }
    checkNothingHeld();

    // fltLoad by name.
    BitmapDescriptor bitmap;
    memset(&bitmap, UNTOUCHED, sizeof bitmap);
    const auto oldPalette = reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A});
    bitmap.palette = oldPalette;
    LoadCheck check{};
    check.file = file;
    check.size = fileSize;
    const bool headerValid = fileSize >= CUT_HEADER_SIZE && word(file) != 0 &&
                             word(file + 2) != 0 && word(file + 4) == 0;
    if (headerValid) {
        check.width = word(file);
        check.height = word(file + 2);
    }
    check.stopRow = stop == 0 ? UINT32_MAX : stop - 1u;
    check.stopResult = (stop & 1) != 0 ? 0 : -static_cast<int32_t>(stop);
    check.bitmap = &bitmap;
    check.expected.assign(check.width, 0);
    check.defined.assign(check.width, false);
    FilterLoadRequest request;
    memset(&request, UNTOUCHED, sizeof request);
    request.fileName = image.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.userData = reinterpret_cast<uintptr_t>(&check);
    request.callbackContext = CALLBACK_CONTEXT;
    const int32_t loadStatus = fltLoad(&request);

    // The status a plain reading gives: the first row that does not read or
    // decode, or the callback's stop, or all rows.
    int32_t expected = FLT_OK;
    if (!headerValid) {
        expected = FLT_ERR_FORMAT;
    } else if (check.stopped) {
        expected = check.stopResult;
    } else if (check.rowsSeen < check.height) {
        FUZZ_CHECK(!nextReferenceRow(check));
        expected = FLT_ERR_BAD_ROW;
    }
    FUZZ_CHECK(loadStatus == expected);
    FUZZ_CHECK(!infoAccepts || loadStatus != FLT_ERR_FORMAT);
    FUZZ_CHECK(!infoAccepts || (info.width == check.width && info.height == check.height));

    // The palette: untouched when the header was refused; else the default
    // palette without a file, none for a malformed file, a new one otherwise.
    if (!headerValid) {
        FUZZ_CHECK(bitmap.palette == oldPalette);
    } else {
        const bool palValid =
            palSize >= 40 && pal[0] == 'A' && pal[1] == 'H' && pal[6] == 10 && pal[7] == 0;
        FUZZ_CHECK(bitmap.palette != oldPalette);
        FUZZ_CHECK((bitmap.palette != nullptr) == (!hasPalette || palValid));
        if (bitmap.palette != nullptr) {
            FUZZ_CHECK(deletePalette(bitmap.palette) == 1);
        }
    }
    checkNothingHeld();
    return 0;
}
