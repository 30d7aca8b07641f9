// SPDX-License-Identifier: MIT
// The converter's readers of the palette files other programs write under
// ".pal" names (JASC-PAL text, RIFF PAL): what each takes, and a reason for
// what it refuses, ending on every input.
#include "palette_source.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first and drops everything above 16 bits, so 257 becomes 0x01 0x01.
void put16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(Bytes& out, uint32_t value) {
    // The low half goes first, which makes the four bytes little-endian as a whole.
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& s) {
    // No terminating zero is added, so text("PAL ") gives exactly four bytes, the space included.
    return Bytes(s.begin(), s.end());
}

// A RIFF chunk: name, little-endian size, data, a pad byte when odd.
Bytes riffChunk(const char* name, const Bytes& data) {
    // Exactly four characters are taken, so name must have at least that many.
    Bytes out(name, name + 4);
    // The size leaves out the pad byte: "abc" is stored with size 3 but takes 4 bytes after the 8
    // of name and size.
    put32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2) {
        out.push_back(0);
    }
    return out;
}

// A RIFF palette whose data chunk lists count colours and holds entries of
// them (colour i is i, 2i, 3i).
Bytes riff(uint32_t count, uint32_t entries, const Bytes& before = {}) {
    Bytes data;
    put16(data, 0x300);
    // The count is written as given, whatever entries says, so riff(4, 3) lists one colour more
    // than it holds.
    put16(data, count);
    for (uint32_t i = 0; i < entries; ++i) {
        // The levels wrap at 256: entry 255 is 255, 510 and 765, stored as 255, 254 and 253. That
        // is the last colour expected of the 256-colour case. A fourth byte of 0 fills each entry.
        data.insert(data.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i),
                                 static_cast<uint8_t>(3 * i), 0});
    }
    Bytes chunks = before + riffChunk("data", data);
    Bytes out = text("RIFF");
    // The outer size counts "PAL " and the chunks but not the 8 bytes before them. For riff(1, 1)
    // the data is 8 bytes and its chunk 16, so the size is 20 and the file 28 bytes long.
    put32(out, static_cast<uint32_t>(4 + chunks.size()));
    out = out + text("PAL ") + chunks;
    return out;
}

struct PaletteCase {
    const char* name;
    Bytes file;
    // Expected for refused files too: the reader must still name the format it recognised.
    PaletteFormat format;
    int colours;         // entries read; 0 with a problem
    PaletteColor last{}; // the colour of the last entry read
};

class PaletteSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from writing
        // over each other's x.pal.
        dir_ = std::filesystem::temp_directory_path() /
               ("cutconv-palette-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    PaletteFile read(const Bytes& bytes) {
        const std::string path = (dir_ / "x.pal").string();
        FILE* out = fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        // Closing flushes the buffered bytes; without it the reader could find the file short or
        // empty.
        fclose(out);
        PaletteFile file;
        // True is expected even for a malformed palette, since a refusal is reported in
        // file.problem and not by the return value.
        EXPECT_TRUE(readPaletteAt(path, file));
        return file;
    }

    std::filesystem::path dir_;
};

TEST_F(PaletteSourceTest, JascAndRiffPalettesReadOrRefusedWithAReason) {
    // Counts of 0 and 257 sit just outside the accepted range of 1 to 256. The case with chunks
    // before data puts a 3-byte chunk first, so a reader that skipped by size alone, without the
    // pad byte, would miss the next chunk. In the JASC texts the third line is the count, and one
    // line for each colour follows.
    const PaletteCase cases[] = {
        {"RIFF of one colour", riff(1, 1), PaletteFormat::riff, 1, {0, 0, 0}},
        {"RIFF of 256 colours", riff(256, 256), PaletteFormat::riff, 256, {255, 254, 253}},
        // One more than the colour table holds would be written past it.
        {"RIFF listing 0 colours", riff(0, 0), PaletteFormat::riff, 0},
        {"RIFF listing 257 colours", riff(257, 257), PaletteFormat::riff, 0},
        {"RIFF listing 65535 colours", riff(65535, 2), PaletteFormat::riff, 0},
        {"RIFF listing more than it holds", riff(4, 3), PaletteFormat::riff, 0},
        {"RIFF with chunks before data (one of odd size)",
         riff(3, 3, riffChunk("LIST", text("abc")) + riffChunk("junk", Bytes(6, 0xEE))),
         PaletteFormat::riff,
         3,
         {2, 4, 6}},
        {"RIFF without data", text("RIFF") + Bytes{4, 0, 0, 0} + text("PAL "), PaletteFormat::riff,
         0},
        {"JASC",
         text("JASC-PAL\n0100\n2\n1 2 3\n40 50 60\n"),
         PaletteFormat::jasc,
         2,
         {40, 50, 60}},
        {"JASC with CR LF line ends",
         text("JASC-PAL\r\n0100\r\n1\r\n7 8 9\r\n"),
         PaletteFormat::jasc,
         1,
         {7, 8, 9}},
        {"JASC whose last line has no line end",
         text("JASC-PAL\n0100\n2\n1 2 3\n4 5 6"),
         PaletteFormat::jasc,
         2,
         {4, 5, 6}},
        {"JASC with a line holding a non-number", text("JASC-PAL\n0100\n2\n1 2 3\n4 x 6\n"),
         PaletteFormat::jasc, 0},
        {"JASC with a number ending in a letter", text("JASC-PAL\n0100\n1\n1 2 3z\n"),
         PaletteFormat::jasc, 0},
        {"JASC with a count that is no number", text("JASC-PAL\n0100\ntwo\n1 2 3\n"),
         PaletteFormat::jasc, 0},
        {"JASC with a level above 255", text("JASC-PAL\n0100\n1\n1 256 3\n"), PaletteFormat::jasc,
         0},
        {"JASC listing 257 colours", text("JASC-PAL\n0100\n257\n1 2 3\n"), PaletteFormat::jasc, 0},
        {"JASC listing more than it holds", text("JASC-PAL\n0100\n3\n1 2 3\n"), PaletteFormat::jasc,
         0},
    };
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PaletteFile file = read(c.file);
        EXPECT_EQ(file.format, c.format);
        // This checks both directions: a palette that was read must carry no problem, and a
        // refused one must give a reason, which is printed if the check fails.
        EXPECT_EQ(file.problem.empty(), c.colours > 0) << file.problem;
        EXPECT_EQ(file.colours, c.colours);
        if (c.colours > 0) {
            // Only the last entry is compared. In the two-colour JASC case it is 40 50 60, so a
            // reader that stopped a line early or repeated the first colour would be noticed.
            const PaletteColor last = file.colors[static_cast<size_t>(c.colours - 1)];
            EXPECT_EQ(last.red, c.last.red);
            EXPECT_EQ(last.green, c.last.green);
            EXPECT_EQ(last.blue, c.last.blue);
        }
    }
}

} // namespace
