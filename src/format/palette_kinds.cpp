// SPDX-License-Identifier: MIT
#include "format/palette_kinds.h"

#include <string.h>

namespace {

// One line of a text file: [begin, end) without its line end.
struct TextLine {
    const uint8_t* begin;
    const uint8_t* end;
};

// The line at *at, moving *at past it. A line ends at LF (a CR before it is
// not part of the line) or at the end of the file; false when no line is
// left.
bool nextLine(const uint8_t* bytes, size_t size, size_t* at, TextLine* line) {
    if (*at >= size) {
        return false;
    }
    const uint8_t* begin = bytes + *at;
    const auto* newline = static_cast<const uint8_t*>(memchr(begin, '\n', size - *at));
    if (newline == nullptr) {
        *line = {begin, bytes + size};
        *at = size;
        return true;
    }
    const uint8_t* end = newline;
    if (end > begin && end[-1] == '\r') {
        --end;
    }
    *line = {begin, end};
    *at = static_cast<size_t>(newline - bytes) + 1;
    return true;
}

// Whole numbers from 0 to max, separated by blanks, at most capacity of
// them; the count of numbers, or -1 for anything else in the line.
int readNumbers(TextLine line, uint32_t max, uint32_t* numbers, int capacity) {
    int count = 0;
    for (const uint8_t* p = line.begin; p < line.end;) {
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        uint32_t value = 0;
        const uint8_t* digits = p;
        for (; p < line.end && *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > max) {
                return -1;
            }
        }
        if (p == digits || count == capacity) {
            return -1;
        }
        numbers[count++] = value;
    }
    return count;
}

uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

OtherPaletteReading readJascPalette(const uint8_t* bytes, size_t size,
                                    PaletteColor colors[PAL_ENTRY_COUNT]) {
    OtherPaletteReading reading{};
    size_t at = 0;
    TextLine line{};
    uint32_t numbers[3];
    bool counted = true;
    for (int i = 0; i < 3 && counted; ++i) {
        counted = nextLine(bytes, size, &at, &line);
    }
    // The count may be above 256, which is then said as it is.
    if (!counted || readNumbers(line, 1u << 16, numbers, 1) != 1) {
        reading.fault = OTHER_PALETTE_NO_COUNT;
        return reading;
    }
    reading.count = numbers[0];
    if (reading.count < 1 || reading.count > PAL_ENTRY_COUNT) {
        reading.fault = OTHER_PALETTE_COUNT;
        return reading;
    }
    for (uint32_t i = 0; i < reading.count; ++i) {
        if (!nextLine(bytes, size, &at, &line)) {
            reading.fault = OTHER_PALETTE_TOO_FEW;
            return reading;
        }
        if (readNumbers(line, 255, numbers, 3) != 3) {
            reading.fault = OTHER_PALETTE_BAD_LINE;
            reading.line = 4 + i;
            return reading;
        }
        colors[i] = {static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers[1]),
                     static_cast<uint8_t>(numbers[2])};
        reading.held = i + 1;
    }
    return reading;
}

OtherPaletteReading readRiffPalette(const uint8_t* bytes, size_t size,
                                    PaletteColor colors[PAL_ENTRY_COUNT]) {
    OtherPaletteReading reading{};
    // 64 bits: a chunk's size word may claim up to 4 GiB, past any offset a
    // narrower size_t holds.
    for (uint64_t at = 12; at + 8 <= size;) {
        const uint32_t chunkSize = readLe32(bytes + at + 4);
        if (memcmp(bytes + at, "data", 4) != 0) {
            at += 8 + uint64_t{chunkSize} + (chunkSize & 1);
            continue;
        }
        const uint64_t body = at + 8;
        if (chunkSize < 4 || body + 4 > size) {
            reading.fault = OTHER_PALETTE_DATA_SHORT;
            return reading;
        }
        reading.count = static_cast<uint32_t>(bytes[body + 2] | bytes[body + 3] << 8);
        if (reading.count < 1 || reading.count > PAL_ENTRY_COUNT) {
            reading.fault = OTHER_PALETTE_COUNT;
            return reading;
        }
        const uint64_t needed = 4 + 4 * uint64_t{reading.count};
        if (chunkSize < needed || body + needed > size) {
            reading.fault = OTHER_PALETTE_DATA_SHORT;
            return reading;
        }
        for (uint32_t i = 0; i < reading.count; ++i) {
            const uint8_t* entry = bytes + body + 4 + 4 * i;
            colors[i] = {entry[0], entry[1], entry[2]};
        }
        reading.held = reading.count;
        return reading;
    }
    reading.fault = OTHER_PALETTE_NO_DATA;
    return reading;
}

PaletteBytesReading readPaletteBytes(const uint8_t* bytes, size_t size,
                                     PaletteColor colors[PAL_ENTRY_COUNT]) {
    PaletteBytesReading reading{};
    reading.kind = paletteFileKind(bytes, size);
    reading.limit = 255;
    reading.withinLimit = true;
    switch (reading.kind) {
    case PAL_KIND_CUT:
        reading.colours = static_cast<uint32_t>(readPaletteColors(bytes, size, colors));
        reading.limit = paletteLimit(bytes);
        reading.withinLimit = paletteWithinLimit(colors, reading.limit);
        break;
    case PAL_KIND_JASC:
    case PAL_KIND_RIFF:
        reading.other = reading.kind == PAL_KIND_JASC ? readJascPalette(bytes, size, colors)
                                                      : readRiffPalette(bytes, size, colors);
        reading.colours = reading.other.fault == OTHER_PALETTE_OK ? reading.other.count : 0;
        break;
    case PAL_KIND_UNKNOWN:
        break;
    }
    return reading;
}
