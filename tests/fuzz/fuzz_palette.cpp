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

    FltPaletteHandle palette = readPaletteFile((dir + "/image.cut").c_str());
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

    // The rule, character by character: a drive of two bytes when the second
    // is ':'; then a start byte and the byte after it (unless that is the
    // terminator) form one character; single-byte '/' and '\' end the
    // directory, a single-byte '.' marks the last dot.
    const char* p = path.get();
    const size_t drive = pathLength >= 2 && p[1] == ':' ? 2 : 0;
    const char* rest = p + drive;
    const size_t restLength = pathLength - drive;
    std::vector<bool> boundary(restLength + 1, false);
    size_t directoryEnd = 0;
    size_t lastDot = 0;
    bool hasDot = false;
    size_t i = 0;
    while (i < restLength) {
        boundary[i] = true;
        const auto byte = static_cast<uint8_t>(rest[i]);
        if (isStart[byte]) {
            i += i + 1 < restLength ? 2 : 1;
            continue;
        }
        if (byte == '/' || byte == '\\') {
            directoryEnd = i + 1;
        } else if (byte == '.') {
            lastDot = i;
            hasDot = true;
        }
        ++i;
    }
    boundary[restLength] = true;
    const size_t baseEnd = hasDot && lastDot >= directoryEnd ? lastDot : restLength;
    const size_t kept = drive + baseEnd;

    // Drive, directory and base name over 255 bytes: refused, never cut.
    FUZZ_CHECK(made == (kept <= 255));
    if (!made) {
        FUZZ_CHECK(palettePath[0] == '\0');
        return;
    }
    // At most 259 bytes and the terminator, ending in ".PAL", the image
    // path's first bytes in front of it, cut only at a character boundary.
    const size_t madeLength = strnlen(palettePath.get(), PAL_PATH_SIZE);
    FUZZ_CHECK(madeLength < PAL_PATH_SIZE && madeLength >= 4);
    const size_t madeKept = madeLength - 4;
    FUZZ_CHECK(memcmp(palettePath.get() + madeKept, ".PAL", 4) == 0);
    FUZZ_CHECK(madeKept <= pathLength && memcmp(palettePath.get(), p, madeKept) == 0);
    FUZZ_CHECK(madeKept >= drive && boundary[madeKept - drive]);
    // And exactly what the rule keeps.
    FUZZ_CHECK(madeKept == kept);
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
