/* SPDX-License-Identifier: MIT */
// A native test host: builds the host records through cutflt/host.h and
// supplies a row callback and row-conversion routines that record every
// argument they receive.
#pragma once

#include "cutflt/host.h"
#include "filter/filter.h"
#include "filter/platform.h"
#include "format/cut_format.h"
#include "format/palette_format.h"
#include "kernel_control.h"
#include "palette_layout.h"
#include "test_files.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace testhost {

using Bytes = std::vector<uint8_t>;

// A CUT file from its header words and its packed rows.
inline Bytes cutFile(uint16_t width, uint16_t height, const std::vector<Bytes>& packedRows) {
    Bytes file = {static_cast<uint8_t>(width),
                  static_cast<uint8_t>(width >> 8),
                  static_cast<uint8_t>(height),
                  static_cast<uint8_t>(height >> 8),
                  0,
                  0};
    for (const Bytes& row : packedRows) {
        file.push_back(static_cast<uint8_t>(row.size()));
        file.push_back(static_cast<uint8_t>(row.size() >> 8));
        file.insert(file.end(), row.begin(), row.end());
    }
    return file;
}

// The 40 header bytes of a palette file as the writer makes them.
inline const Bytes& paletteHeader() {
    static const Bytes header = [] {
        Bytes bytes(PAL_HEADER_SIZE, 0);
        const Bytes fixed = {0x41, 0x48, 0xE3, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
        std::copy(fixed.begin(), fixed.end(), bytes.begin());
        return bytes;
    }();
    return header;
}

// A 2048-byte palette file whose entry i has the colour color(i).
inline Bytes paletteFile(const std::function<PaletteEntry(int)>& color) {
    Bytes file(PAL_FILE_SIZE, 0);
    std::copy(paletteHeader().begin(), paletteHeader().end(), file.begin());
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const PaletteEntry entry = color(i);
        const size_t at = paletteEntryOffset(i);
        file[at] = entry.red;
        file[at + 2] = entry.green;
        file[at + 4] = entry.blue;
    }
    return file;
}

// A test directory holding image.cut and image.PAL, with the kernel's
// controls reset; at the end nothing the filter acquired may still be held.
class HostTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        image = path("image.cut");
        palette = path("image.PAL");
        kctlReset();
    }
    void TearDown() override {
        expectNothingHeld();
        TempDirTest::TearDown();
    }
    static void expectNothingHeld() {
        EXPECT_EQ(kctlOpenFiles(), 0);
        EXPECT_EQ(kctlLiveMemBlocks(), 0);
        EXPECT_EQ(kctlLiveGlobalBlocks(), 0);
    }

    std::string image;
    std::string palette;
};

// One call of the row callback, as received.
struct RowCall {
    uintptr_t callbackContext;
    BitmapDescriptor* bitmap;
    const uint8_t* line;
    int32_t rowFlags;
    uint32_t rowIndex;
    int32_t rowCount;
    uintptr_t userData;
    Bytes pixels; // the line's first width bytes at the time of the call
};

// A load request whose callback records every row. `result(rowIndex)` gives
// the callback's result; FLT_OK unless set.
struct LoadHost {
    BitmapDescriptor bitmap{};
    FilterLoadRequest request{};
    std::string fileName;
    uint32_t width = 0; // how many line bytes to record
    std::vector<RowCall> rows;
    std::function<int32_t(uint32_t)> result;

    explicit LoadHost(std::string path) : fileName(std::move(path)) {
        std::memset(&bitmap, 0xA5, sizeof bitmap);
        bitmap.palette = reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A});
        request.fileName = fileName.c_str();
        request.bitmap = &bitmap;
        request.rowCallback = &LoadHost::onRow;
        request.userData = reinterpret_cast<uintptr_t>(this);
        request.callbackContext = 0xC0FFEE;
    }

    int32_t load(uint32_t lineBytes) {
        width = lineBytes;
        return fltLoad(&request);
    }

    static int32_t FLT_CALL onRow(uintptr_t callbackContext, BitmapDescriptor* bitmap,
                                  uint8_t* line, int32_t rowFlags, uint32_t rowIndex,
                                  int32_t rowCount, uintptr_t userData) {
        auto* self = reinterpret_cast<LoadHost*>(userData);
        self->rows.push_back({callbackContext, bitmap, line, rowFlags, rowIndex, rowCount, userData,
                              Bytes(line, line + self->width)});
        return self->result ? self->result(rowIndex) : FLT_OK;
    }
};

// What a row-conversion routine received.
struct ConversionCall {
    enum Kind { Begin, Fetch, End } kind;
    BitmapDescriptor* bitmap;
    std::vector<uintptr_t> args; // the remaining arguments, in order
};

// A save request over an image held in memory. The routines hand out rows of
// `image`, record their arguments and return what the test sets.
struct SaveHost {
    BitmapDescriptor bitmap{};
    FilterSaveRequest request{};
    std::string fileName;
    std::vector<Bytes> image;
    Bytes rowMemory;
    std::vector<ConversionCall> calls;
    int32_t beginResult = FLT_OK;
    int32_t failFetchAt = -1;        // row whose fetch fails
    uintptr_t newConversionArgA = 0; // stored through its address by begin when non-zero

    SaveHost(std::string path, uint32_t width, int32_t height) : fileName(std::move(path)) {
        std::memset(&bitmap, 0, sizeof bitmap);
        bitmap.width = width;
        bitmap.height = height;
        bitmap.bitsPerPixel = 8;
        std::memset(&request, 0, sizeof request);
        request.fileName = fileName.c_str();
        request.bitmap = &bitmap;
        request.conversionArgA = 0xA1;
        request.conversionArgB = 0xB2;
        request.conversionArgC = 0xC3;
        request.beginRowConversion = &SaveHost::begin;
        request.fetchConvertedRow = &SaveHost::fetch;
        request.endRowConversion = &SaveHost::end;
        current() = this;
    }
    ~SaveHost() { current() = nullptr; }

    int32_t save() { return fltSave(&request); }

    int count(ConversionCall::Kind kind) const {
        int n = 0;
        for (const ConversionCall& call : calls) {
            n += call.kind == kind;
        }
        return n;
    }

    // The routines have no context argument of their own that a test host
    // controls in every position, so the host under test is found here.
    static SaveHost*& current() {
        static SaveHost* host = nullptr;
        return host;
    }

    static int32_t FLT_CALL begin(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                  int32_t bitsPerPixel, uintptr_t* conversionArgA,
                                  uint8_t** rowBuffer, int32_t one, uintptr_t conversionArgB,
                                  uintptr_t conversionArgC, uintptr_t* conversionExtra) {
        SaveHost* self = current();
        self->calls.push_back(
            {ConversionCall::Begin,
             bitmap,
             {reinterpret_cast<uintptr_t>(conversionState), static_cast<uintptr_t>(bitsPerPixel),
              reinterpret_cast<uintptr_t>(conversionArgA), reinterpret_cast<uintptr_t>(rowBuffer),
              static_cast<uintptr_t>(one), conversionArgB, conversionArgC,
              reinterpret_cast<uintptr_t>(conversionExtra)}});
        if (self->beginResult != FLT_OK) {
            return self->beginResult;
        }
        *conversionState = 0x51;
        *conversionExtra = 0xE7;
        self->rowMemory.assign(self->bitmap.width, 0);
        *rowBuffer = self->rowMemory.data();
        if (self->newConversionArgA != 0) {
            std::memcpy(conversionArgA, &self->newConversionArgA, sizeof(uintptr_t));
        }
        return FLT_OK;
    }

    static int32_t FLT_CALL fetch(BitmapDescriptor* bitmap, uintptr_t conversionState,
                                  uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                  uintptr_t conversionArgA, uintptr_t conversionArgB,
                                  uintptr_t conversionArgC, uintptr_t conversionExtra) {
        SaveHost* self = current();
        self->calls.push_back({ConversionCall::Fetch,
                               bitmap,
                               {conversionState, reinterpret_cast<uintptr_t>(rowBuffer),
                                static_cast<uintptr_t>(rowIndex), static_cast<uintptr_t>(rowCount),
                                conversionArgA, conversionArgB, conversionArgC, conversionExtra}});
        if (rowIndex == self->failFetchAt) {
            return 0;
        }
        const Bytes& row = self->image.at(static_cast<size_t>(rowIndex));
        std::memcpy(rowBuffer, row.data(), row.size());
        return FLT_OK;
    }

    static int32_t FLT_CALL end(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                uintptr_t* conversionArgA, uint8_t** rowBuffer,
                                uintptr_t* conversionExtra) {
        current()->calls.push_back(
            {ConversionCall::End,
             bitmap,
             {reinterpret_cast<uintptr_t>(conversionState),
              reinterpret_cast<uintptr_t>(conversionArgA), reinterpret_cast<uintptr_t>(rowBuffer),
              reinterpret_cast<uintptr_t>(conversionExtra)}});
        return FLT_OK;
    }
};

// A palette object with the given colours (the rest black).
inline FltPaletteHandle makePalette(const std::vector<PaletteEntry>& colors) {
    LogPalette logPalette{};
    logPalette.version = 0x300;
    logPalette.numEntries = static_cast<uint16_t>(colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
        logPalette.entries[i] = colors[i];
    }
    return createPalette(&logPalette);
}

inline std::vector<PaletteEntry> paletteColors(FltPaletteHandle palette) {
    std::vector<PaletteEntry> colors(256, PaletteEntry{0, 0, 0, 0});
    colors.resize(getPaletteEntries(palette, 0, 256, colors.data()));
    return colors;
}

// The kernel calls of the log since the last kctlReset.
inline std::vector<KrnCall> callLog() {
    std::vector<KrnCall> log(static_cast<size_t>(kctlLogCount()));
    for (size_t i = 0; i < log.size(); ++i) {
        kctlLogEntry(static_cast<int32_t>(i), &log[i]);
    }
    return log;
}

// The services of the log in order, leaving out those not in `keep`.
inline std::vector<int32_t> services(const std::vector<KrnCall>& log,
                                     const std::vector<int32_t>& keep) {
    std::vector<int32_t> out;
    for (const KrnCall& call : log) {
        for (int32_t service : keep) {
            if (call.service == service) {
                out.push_back(call.service);
            }
        }
    }
    return out;
}

} // namespace testhost
