// SPDX-License-Identifier: MIT
// What a ".pal" file holds by its first bytes, the colours each kind gives,
// and the colours of a palette whose header states a maximum below 255.
#include "format/messages.h"
#include "format/palette_format.h"
#include "format/palette_kinds.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a string literal, zeros within it included.
template <size_t N> Bytes bytesOf(const char (&text)[N]) {
    return Bytes(text, text + N - 1);
}

// The header the filter writes, its first size bytes.
Bytes cutHeader(size_t size = PAL_HEADER_SIZE) {
    Bytes header(PAL_HEADER_SIZE, 0);
    writePaletteHeader(header.data());
    header.resize(size);
    return header;
}

struct KindCase {
    const char* name;
    Bytes bytes;
    PaletteFileKind kind;
};

std::ostream& operator<<(std::ostream& out, const KindCase& c) {
    return out << c.name;
}

class PaletteKind : public testing::TestWithParam<KindCase> {};

TEST_P(PaletteKind, IsToldByTheFirstBytes) {
    const KindCase& c = GetParam();
    EXPECT_EQ(paletteFileKind(c.bytes.data(), c.bytes.size()), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PaletteKind,
    testing::Values(KindCase{"CutHeader", cutHeader(), PAL_KIND_CUT},
                    // The header the filter tests, cut short by a byte.
                    KindCase{"CutHeaderCutShort", cutHeader(PAL_HEADER_SIZE - 1), PAL_KIND_UNKNOWN},
                    KindCase{"Jasc", bytesOf("JASC-PAL\r\n0100\r\n2\r\n0 0 0\r\n"), PAL_KIND_JASC},
                    KindCase{"JascCutShort", bytesOf("JASC-PA"), PAL_KIND_UNKNOWN},
                    KindCase{"Riff", bytesOf("RIFF\x10\0\0\0PAL data"), PAL_KIND_RIFF},
                    KindCase{"RiffOfAnotherKind", bytesOf("RIFF\x10\0\0\0WAVEfmt "),
                             PAL_KIND_UNKNOWN},
                    KindCase{"Empty", Bytes{}, PAL_KIND_UNKNOWN}),
    [](const testing::TestParamInfo<KindCase>& param) { return std::string(param.param.name); });

TEST(PaletteBytes, AllEntriesEndAtTheLastEntryOfTheFourthBlock) {
    EXPECT_EQ(paletteBytesForAllEntries(), 1584u);
    EXPECT_EQ(paletteBytesForAllEntries(), paletteEntryOffset(255) + PAL_ENTRY_SIZE);
}

// Every byte of the file is written: into a buffer of 0xCD (what a fresh
// kernel block holds) and one of zeros, the same file.
TEST(PaletteBytes, TheWholeFileIsWrittenWhateverTheBufferHeld) {
    PaletteColor colors[PAL_ENTRY_COUNT];
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        colors[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 0x5A};
    }
    Bytes fresh(PAL_FILE_SIZE, 0xCD);
    Bytes zeros(PAL_FILE_SIZE, 0x00);
    writePaletteFileBytes(colors, fresh.data());
    writePaletteFileBytes(colors, zeros.data());
    EXPECT_EQ(fresh, zeros);
}

void fill(PaletteColor colors[PAL_ENTRY_COUNT], uint8_t top) {
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        colors[i] = {static_cast<uint8_t>(i % (top + 1)), 0, top};
    }
}

TEST(PaletteScale, SixBitLevelsAreScaledFromTheirMaximum) {
    PaletteColor colors[PAL_ENTRY_COUNT];
    fill(colors, 63);
    EXPECT_TRUE(paletteWithinLimit(colors, 63));
    EXPECT_EQ(paletteScaleFrom(63, colors), 63);
    EXPECT_EQ(scalePaletteLevel(0, 63), 0);
    EXPECT_EQ(scalePaletteLevel(63, 63), 255);
    EXPECT_EQ(scalePaletteLevel(32, 63), 130); // 129.5 rounds up
    EXPECT_EQ(scalePaletteLevel(31, 63), 125); // 125.48 rounds down
    EXPECT_EQ(scalePaletteLevel(200, 255), 200);
}

TEST(PaletteScale, ColoursAboveTheStatedMaximumStayAsTheyStand) {
    PaletteColor colors[PAL_ENTRY_COUNT];
    fill(colors, 63);
    colors[200].green = 64;
    EXPECT_FALSE(paletteWithinLimit(colors, 63));
    EXPECT_EQ(paletteScaleFrom(63, colors), 255);
}

TEST(PaletteScale, OnlyAMaximumFrom1To254Scales) {
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
    EXPECT_EQ(paletteScaleFrom(0, colors), 255);
    EXPECT_EQ(paletteScaleFrom(1, colors), 1);
    EXPECT_EQ(paletteScaleFrom(254, colors), 254);
    EXPECT_EQ(paletteScaleFrom(255, colors), 255);
    EXPECT_EQ(paletteScaleFrom(1000, colors), 255);
}

// Each kind read by its own rule, and what the reading says of a file that
// gives no colours.
TEST(PaletteBytesReading, EachKindByItsRule) {
    Bytes cut(PAL_FILE_SIZE);
    PaletteColor written[PAL_ENTRY_COUNT] = {};
    written[1] = {10, 20, 30};
    writePaletteFileBytes(written, cut.data());
    Bytes riff = bytesOf("RIFF\x14\0\0\0PAL data\x08\0\0\0\0\x03\x01\0\x07\x08\x09\0");
    const struct {
        const char* what;
        Bytes bytes;
        PaletteFileKind kind;
        uint32_t colours;
        PaletteColor second; // colour 1 after the reading ({1, 1, 1} where none is read)
        const char* problem;
    } cases[] = {
        {"the filter's own", cut, PAL_KIND_CUT, 256, {10, 20, 30}, ""},
        {"JASC",
         bytesOf("JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6"),
         PAL_KIND_JASC,
         2,
         {4, 5, 6},
         ""},
        {"JASC short of its count",
         bytesOf("JASC-PAL\n0100\n3\n1 2 3\n"),
         PAL_KIND_JASC,
         0,
         {1, 1, 1},
         "lists 3 colours but holds 1"},
        {"RIFF", riff, PAL_KIND_RIFF, 1, {1, 1, 1}, ""},
        {"RIFF without data",
         bytesOf("RIFF\x04\0\0\0PAL "),
         PAL_KIND_RIFF,
         0,
         {1, 1, 1},
         "it has no data chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PaletteColor colors[PAL_ENTRY_COUNT];
        for (PaletteColor& color : colors) {
            color = {1, 1, 1};
        }
        const PaletteBytesReading reading =
            readPaletteBytes(c.bytes.data(), c.bytes.size(), colors);
        EXPECT_EQ(reading.kind, c.kind);
        EXPECT_EQ(reading.colours, c.colours);
        EXPECT_EQ(colors[1].red, c.second.red);
        EXPECT_EQ(colors[1].blue, c.second.blue);
        char problem[100];
        paletteBytesProblem(reading, c.bytes.size(), problem, sizeof problem);
        EXPECT_STREQ(problem, c.problem);
    }
    // No known kind: no colours, and the reason names the size.
    const Bytes other = bytesOf("GIF89a");
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
    const PaletteBytesReading reading = readPaletteBytes(other.data(), other.size(), colors);
    EXPECT_EQ(reading.kind, PAL_KIND_UNKNOWN);
    EXPECT_EQ(reading.colours, 0u);
    char problem[100];
    paletteBytesProblem(reading, other.size(), problem, sizeof problem);
    EXPECT_STREQ(problem, cutUnknownPaletteProblem(other.size()));
}

} // namespace
