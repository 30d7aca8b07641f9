// SPDX-License-Identifier: MIT
// The palette file reader on arbitrary bytes, and the palette path rule on
// arbitrary byte strings under arbitrary sets of double-byte start bytes.
//
// Input: a mode byte. Even: the rest is the palette file. Odd: a count n, n
// start bytes, then the image path (up to its first zero byte).
#include "filter/palette_file.h"
#include "filter/platform.h"
#include "format/palette_format.h"
#include "fuzz_support.h"
#include "kernel_control.h"
#include "palette_layout.h"
#include "platform/posix/lead_bytes.h"

#include <string.h>

#include <memory>

namespace {

void checkPaletteReader(const uint8_t* file, size_t size) {
    setLeadBytes(nullptr, 0);
    const std::string dir = fuzz::scratchDir();
    FUZZ_CHECK(fuzz::writeWholeFile(dir + "/image.PAL", file, size));

    PaletteHoldings holdings{};
    FltPaletteHandle palette = readPaletteFile((dir + "/image.cut").c_str(), holdings);
    FUZZ_CHECK(holdings.file == 0 && holdings.block == nullptr && holdings.palette == palette);
    const bool wellFormed =
        size >= 40 && file[0] == 'A' && file[1] == 'H' && file[6] == 10 && file[7] == 0;
    FUZZ_CHECK((palette != nullptr) == wellFormed);
    if (palette != nullptr) {
        PaletteEntry colors[256];
        FUZZ_CHECK(getPaletteEntries(palette, 0, 256, colors) == 256);
        // Only the low byte of each word counts; bytes the file lacks are 0.
        auto at = [&](size_t offset) { return offset < size ? file[offset] : uint8_t{0}; };
        for (int i = 0; i < 256; ++i) {
            const size_t offset = testhost::paletteEntryOffset(i);
            FUZZ_CHECK(colors[i].red == at(offset));
            FUZZ_CHECK(colors[i].green == at(offset + 2));
            FUZZ_CHECK(colors[i].blue == at(offset + 4));
            FUZZ_CHECK(colors[i].flags == 0);
        }
        FUZZ_CHECK(deletePalette(palette) == 1);
    }
    FUZZ_CHECK(kctlOpenFiles() == 0);
    FUZZ_CHECK(kctlLiveMemBlocks() == 0);
    FUZZ_CHECK(kctlLiveGlobalBlocks() == 0);
    FUZZ_CHECK(kctlLivePalettes() == 0);
}

void checkPaletteFileName(const uint8_t* data, size_t size) {
    size_t count = size == 0 ? 0 : data[0];
    const uint8_t* starts = data + (size == 0 ? 0 : 1);
    const size_t left = size == 0 ? 0 : size - 1;
    count = count < left ? count : left;
    bool isStart[256] = {};
    for (size_t i = 0; i < count; ++i) {
        isStart[starts[i]] = true;
    }
    setLeadBytes(starts, count);

    // The path as a heap block of exactly its bytes and terminator.
    const uint8_t* pathBytes = starts + count;
    const size_t pathLength = strnlen(reinterpret_cast<const char*>(pathBytes), left - count);
    std::unique_ptr<char[]> path(new char[pathLength + 1]);
    memcpy(path.get(), pathBytes, pathLength);
    path[pathLength] = '\0';
    std::unique_ptr<char[]> palettePath(new char[PAL_PATH_SIZE]);
    memset(palettePath.get(), 0x7E, PAL_PATH_SIZE);

    const bool made = filterPaletteFileName(path.get(), palettePath.get());
    setLeadBytes(nullptr, 0);

    // Where characters start, after a drive ("X:", two bytes whatever they
    // are): a start byte and the byte after it (unless that is the
    // terminator) form one character.
    const char* p = path.get();
    const size_t drive = pathLength >= 2 && p[1] == ':' ? 2 : 0;
    std::vector<bool> boundary(pathLength + 1, false);
    boundary[0] = true;
    for (size_t i = drive; i < pathLength;) {
        boundary[i] = true;
        i += isStart[static_cast<uint8_t>(p[i])] && i + 1 < pathLength ? 2 : 1;
    }
    boundary[pathLength] = true;
    // A single-byte character c at i (a start byte is never one, even alone
    // at the end).
    auto singleByteAt = [&](size_t i, char c) {
        return boundary[i] && p[i] == c && !isStart[static_cast<uint8_t>(c)];
    };

    // A path that fits is never refused; a refused one leaves nothing.
    FUZZ_CHECK(made || pathLength > 255);
    if (!made) {
        FUZZ_CHECK(palettePath[0] == '\0');
        return;
    }
    // At most 259 bytes and the terminator: the image path's first bytes, cut
    // only at a character boundary and never inside the drive, then ".PAL".
    const size_t madeLength = strnlen(palettePath.get(), PAL_PATH_SIZE);
    FUZZ_CHECK(madeLength < PAL_PATH_SIZE && madeLength >= 4);
    const size_t kept = madeLength - 4;
    FUZZ_CHECK(memcmp(palettePath.get() + kept, ".PAL", 4) == 0);
    FUZZ_CHECK(kept <= pathLength && memcmp(palettePath.get(), p, kept) == 0);
    FUZZ_CHECK(kept >= drive && boundary[kept]);
    // What was dropped is the extension: nothing, or a single-byte dot and
    // what follows it in the last component, with no other dot.
    if (kept < pathLength) {
        FUZZ_CHECK(singleByteAt(kept, '.'));
        for (size_t i = kept + 1; i < pathLength; ++i) {
            FUZZ_CHECK(!singleByteAt(i, '.') && !singleByteAt(i, '/') && !singleByteAt(i, '\\'));
        }
    } else {
        // No extension to drop: no single-byte dot after the last separator.
        for (size_t i = pathLength;
             i > drive && !singleByteAt(i - 1, '/') && !singleByteAt(i - 1, '\\'); --i) {
            FUZZ_CHECK(!singleByteAt(i - 1, '.'));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        checkPaletteReader(data + 1, size - 1);
    } else {
        checkPaletteFileName(data + 1, size - 1);
    }
    return 0;
}
