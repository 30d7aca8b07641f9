// SPDX-License-Identifier: MIT
// What a ".pal" file holds by its first bytes, and the colours of a palette
// whose header states a maximum below 255.
#include "format/palette_format.h"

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

} // namespace
