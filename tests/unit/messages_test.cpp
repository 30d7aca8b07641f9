// SPDX-License-Identifier: MIT
// The sentences every host shows: each message writer against the text it
// gives, and the buffer contract they share.
#include "format/messages.h"

#include "cutflt/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the message writers on readings and checks built by hand and compares their output with
// literal sentences, so a change of wording in a writer has to be repeated here. The small
// builders start from a healthy palette or file check and change just the fields a case is about.
// This helper hands a writer a 512-byte buffer and returns the text, after checking that the
// reported length is below the capacity, so nothing was cut, and equals the length of the string.
// The last test calls a writer directly, because it needs buffers that are too small.
template <class Write> std::string text(Write&& write) {
    char buffer[512];
    const size_t length = write(buffer, sizeof buffer);
    EXPECT_LT(length, sizeof buffer);
    EXPECT_EQ(length, strlen(buffer));
    return buffer;
}

// The healthy baseline for the other palette builders: a CUT palette that was read, under the
// expected name, with its colours within the limit. The default limit of 255 produces no remark
// about scaling. Fields not set here stay zero or false, so the palette counts as neither given
// nor scaled.
CutPaletteReading cutPalette(const char* path, uint32_t colours, uint16_t limit = 255) {
    CutPaletteReading palette{};
    palette.state = CUT_PALETTE_READ;
    palette.kind = PAL_KIND_CUT;
    palette.withinLimit = true;
    palette.limit = limit;
    palette.colours = colours;
    // The size does not follow from the colour count: 1000 stands for every short palette, and the
    // expected texts quote it as "1000 bytes of 1584".
    palette.size = colours == 256 ? 2048 : 1000;
    palette.expectedPath = path;
    palette.path = path;
    palette.openError = "";
    palette.problem = "";
    return palette;
}

// For palettes whose content was never read: the kind is unknown and the colour count is 0, so the
// wording has to come from the state alone.
CutPaletteReading withState(CutPaletteState state, const char* path) {
    CutPaletteReading palette = cutPalette(path, 0);
    palette.state = state;
    palette.kind = PAL_KIND_UNKNOWN;
    return palette;
}

// The state stays CUT_PALETTE_READ, so the file was read and its kind alone decides the message.
// The 16 colours show up in the text of a given palette.
CutPaletteReading ofKind(PaletteFileKind kind, const char* path, const char* problem = "") {
    CutPaletteReading palette = cutPalette(path, 16);
    palette.kind = kind;
    palette.problem = problem;
    return palette;
}

struct PaletteCase {
    const char* what;
    CutPaletteReading palette;
    // Describes the reading even when nothing is wrong with it.
    const char* state; // cutPaletteState with the converter's own prefix ""
    // Empty when there is nothing to report. The two can differ: a palette that exceeds its stated
    // maximum is described in the state but is no fault.
    const char* fault; // cutPaletteFault
};

// The two paths differ in case, which is what turns "found" into "found as A.PAL".
CutPaletteReading foundAs() {
    CutPaletteReading palette = cutPalette("A.PAL", 256);
    palette.expectedPath = "a.pal";
    return palette;
}

// Combines a case variant with a failed open. The messages must name the file that was found,
// A.PAL, and not the expected a.pal.
CutPaletteReading unreadable() {
    CutPaletteReading palette = withState(CUT_PALETTE_UNREADABLE, "A.PAL");
    palette.expectedPath = "a.pal";
    palette.openError = "is a directory";
    return palette;
}

// A stated maximum of 63. When every colour keeps within it the colours are scaled to 0..255; when
// some exceed it, withinLimit and scaled are both false and the colours stay as they are.
CutPaletteReading scaled(bool within) {
    CutPaletteReading palette = cutPalette("a.pal", 256, 63);
    palette.withinLimit = within;
    palette.scaled = within;
    return palette;
}

// The given flag changes the verdict on the same kind of file: a JASC palette is a fault as a
// companion, but when given it reads "a JASC palette of 16 colours" with no fault.
CutPaletteReading given(PaletteFileKind kind) {
    CutPaletteReading palette = ofKind(kind, "web.pal");
    palette.given = true;
    return palette;
}

TEST(PaletteMessages, StateAndFaultOfEachReading) {
    const PaletteCase cases[] = {
        {"whole CUT palette", cutPalette("a.pal", 256), "found", ""},
        {"found as a case variant", foundAs(), "found as A.PAL", ""},
        {"short of 256 colours", cutPalette("a.pal", 100),
         "found, holds 100 of 256 colours; the rest are black",
         "palette a.pal: 1000 bytes of 1584: holds 100 of 256 colours"},
        {"6-bit, scaled", scaled(true), "found, maximum 63: decode scales the colours to 0..255",
         ""},
        {"6-bit, exceeded", scaled(false),
         "found, maximum 63, exceeded: colours kept as they stand", ""},
        {"too long", withState(CUT_PALETTE_TOO_LONG, ""),
         "path too long for the filter: the kernel's default palette is used",
         "palette: the palette path would be too long for the filter"},
        {"missing", withState(CUT_PALETTE_MISSING, "a.pal"),
         "missing: the kernel's default palette is used", "palette a.pal: missing"},
        {"unreadable case variant", unreadable(),
         "found as A.PAL, is a directory: the kernel's default palette is used",
         "palette A.PAL: is a directory"},
        {"JASC", ofKind(PAL_KIND_JASC, "a.pal"),
         "a JASC palette, not a CUT palette: no palette is attached, greyscale is written "
         "(--palette uses it)",
         "palette a.pal: a JASC palette, not a CUT palette"},
        {"RIFF", ofKind(PAL_KIND_RIFF, "a.pal"),
         "a RIFF palette, not a CUT palette: no palette is attached, greyscale is written "
         "(--palette uses it)",
         "palette a.pal: a RIFF palette, not a CUT palette"},
        {"malformed", ofKind(PAL_KIND_UNKNOWN, "a.pal", cutUnknownPaletteProblem(12)),
         "malformed: no palette is attached, greyscale is written",
         "palette a.pal: not a CUT palette: it is shorter than the 40-byte header of a CUT "
         "palette"},
        {"given JASC", given(PAL_KIND_JASC), "a JASC palette of 16 colours", ""},
    };
    for (const PaletteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda binds the reading and the prefix, leaving the buffer and size that text()
        // supplies. With an empty prefix the option appears as plain "--palette".
        EXPECT_EQ(text([&](char* out, size_t n) { return cutPaletteState(c.palette, "", out, n); }),
                  c.state);
        EXPECT_EQ(text([&](char* out, size_t n) { return cutPaletteFault(c.palette, out, n); }),
                  c.fault);
    }
}

// The prefix is put directly in front of the option, so the caller supplies the separating space:
// "cutconv " gives "cutconv --palette". The warning also repeats the palette's path after the
// option.
TEST(PaletteMessages, TheOptionPrefixNamesTheConverter) {
    const CutPaletteReading jasc = ofKind(PAL_KIND_JASC, "a.pal");
    EXPECT_EQ(text([&](char* out, size_t n) { return cutPaletteState(jasc, "cutconv ", out, n); }),
              "a JASC palette, not a CUT palette: no palette is attached, greyscale is written "
              "(cutconv --palette uses it)");
    EXPECT_EQ(text([&](char* out, size_t n) {
                  return cutNoPaletteWarning(jasc, CUT_FALLBACK_GREY, "cutconv ", out, n);
              }),
              "a.pal is a JASC palette, not a CUT palette (cutconv --palette a.pal uses its "
              "colours); a greyscale palette was used");
}

TEST(PaletteMessages, DecodeWarnings) {
    EXPECT_EQ(text([&](char* out, size_t n) {
                  return cutShortPaletteWarning(cutPalette("a.pal", 100), out, n);
              }),
              "a.pal holds 100 of 256 colours (1000 bytes of 1584); the rest are black");
    // A full palette gives an empty string and length 0, so a caller can use the writer without
    // checking the colour count first.
    EXPECT_EQ(text([&](char* out, size_t n) {
                  return cutShortPaletteWarning(cutPalette("a.pal", 256), out, n);
              }),
              "");
    struct NoteCase {
        CutPaletteReading palette;
        // True when the colours are to be kept unscaled. It changes the note for a scaled palette:
        // raw says "kept as they stand", otherwise the note mentions --raw-palette as the way to
        // keep them.
        bool raw;
        const char* note;
    };
    // The last two cases have limits of 255 and 0, and neither calls for a note.
    const NoteCase notes[] = {
        {scaled(true), false,
         "a.pal states a maximum of 63 per channel; colours scaled to 0..255 (--raw-palette "
         "keeps them)"},
        {scaled(true), true, "a.pal states a maximum of 63 per channel; kept as they stand"},
        {scaled(false), false,
         "a.pal states a maximum of 63 per channel, but some colours exceed it; kept as they "
         "stand"},
        {cutPalette("a.pal", 256), false, ""},
        {cutPalette("a.pal", 256, 0), false, ""},
    };
    for (const NoteCase& c : notes) {
        EXPECT_EQ(text([&](char* out, size_t n) {
                      return cutPaletteScalingNote(c.palette, c.raw, "", out, n);
                  }),
                  c.note);
    }
    struct FallbackCase {
        CutPaletteReading palette;
        const char* warning;
    };
    const FallbackCase fallbacks[] = {
        {withState(CUT_PALETTE_MISSING, "a.pal"),
         "no palette file a.pal; the kernel's default palette was used"},
        {withState(CUT_PALETTE_TOO_LONG, ""),
         "the palette path would be too long for the filter; the kernel's default palette was "
         "used"},
        {unreadable(), "the palette file A.PAL is a directory; the kernel's default palette was "
                       "used"},
        {ofKind(PAL_KIND_UNKNOWN, "a.pal"),
         "the palette file a.pal is malformed; a greyscale palette was used"},
    };
    // The fallback comes from cutFilterFallback and not from the table, so each case also checks
    // that choice: missing, too long and unreadable lead to the kernel's default palette,
    // malformed leads to greyscale.
    for (const FallbackCase& c : fallbacks) {
        EXPECT_EQ(text([&](char* out, size_t n) {
                      return cutNoPaletteWarning(c.palette, cutFilterFallback(c.palette), "", out,
                                                 n);
                  }),
                  c.warning);
    }
    // Being read is not enough to be used: a JASC companion is refused, while a CUT palette with
    // as few as 3 colours is accepted.
    EXPECT_FALSE(cutPaletteUsed(ofKind(PAL_KIND_JASC, "a.pal")));
    EXPECT_TRUE(cutPaletteUsed(cutPalette("a.pal", 3)));
}

// A faultless 320 x 200 file. The two counts of row endings add up to the height, 150 + 50 = 200,
// and both are quoted in the OK line.
CutFileCheck cleanCheck() {
    CutFileCheck check{};
    check.header = {320, 200, 0};
    check.singleEndings = 150;
    check.doubleEndings = 50;
    return check;
}

// The last argument is the number of bad rows in the whole file, while row and offset locate the
// reported one. It is 0 for faults that are not counted as bad rows, such as a header fault or a
// record cut short.
CutFileCheck withFault(CutFault fault, uint32_t row, uint64_t offset, uint32_t rowFaults) {
    CutFileCheck check = cleanCheck();
    check.fault = fault;
    check.faultRow = row;
    check.faultOffset = offset;
    check.rowFaults = rowFaults;
    return check;
}

// Short rows and trailing bytes are remarks, not faults, so this file still gets an OK line with
// both counts added.
CutFileCheck oddClean() {
    CutFileCheck check = cleanCheck();
    check.shortRows = 3;
    check.trailingBytes = 7;
    return check;
}

TEST(CheckMessages, TheLineOfEachFile) {
    struct Case {
        const char* what;
        CutFileCheck check;
        CutPaletteReading palette;
        const char* line;
    };
    // One line reports one problem, and the file comes first: a cut record hides a missing
    // palette, which is reported only when the file itself is clean. The count of bad rows is
    // added when there are several, so 5 gives "(5 bad rows)" and 1 gives nothing.
    const Case cases[] = {
        {"clean", cleanCheck(), cutPalette("a.pal", 256),
         "OK: 320 x 200, rows closed by the single byte 150, by 00 00 50; palette a.pal (CUT, "
         "256 colours)"},
        {"short rows and trailing bytes, a 6-bit palette", oddClean(), scaled(false),
         "OK: 320 x 200, rows closed by the single byte 150, by 00 00 50, 3 rows short of the "
         "width, 7 bytes after the image; palette a.pal (CUT, 256 colours, maximum 63 exceeded "
         "by some colours)"},
        {"one bad row", withFault(CUT_FAULT_RUN_PAST_WIDTH, 12, 4410, 1), cutPalette("a.pal", 256),
         "row 12 at byte 4410: a run reaches past the width 320"},
        {"many bad rows", withFault(CUT_FAULT_CLOSING_BYTE, 2, 99, 5), cutPalette("a.pal", 256),
         "row 2 at byte 99: the row's last byte is neither 00 nor 80 (5 bad rows)"},
        {"header fault", withFault(CUT_FAULT_RESERVED, 0, 4, 0), cutPalette("a.pal", 256),
         "the header's reserved word is not 0"},
        {"the file before the palette", withFault(CUT_FAULT_SHORT_RECORD, 3, 60, 0),
         withState(CUT_PALETTE_MISSING, "a.pal"),
         "row 3 at byte 60: the file ends inside the row's record"},
        {"palette fault", cleanCheck(), withState(CUT_PALETTE_MISSING, "a.pal"),
         "palette a.pal: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            text([&](char* out, size_t n) { return cutCheckLine(c.check, c.palette, out, n); }),
            c.line);
    }
    EXPECT_EQ(text([&](char* out, size_t n) { return cutFaultPlace(cleanCheck(), out, n); }), "");
    // The offset is larger than 4294967295, so the number would come out wrong if the writer
    // passed it through 32 bits.
    EXPECT_EQ(text([&](char* out, size_t n) {
                  return cutRowFaultText(7, 1234567890123, CUT_FAULT_LITERAL_PAST_WIDTH, 65535, out,
                                         n);
              }),
              "row 7 at byte 1234567890123: a literal reaches past the width 65535");
}

TEST(LoadMessages, EachStatusAndTheSalvageHint) {
    struct Case {
        int32_t status;
        // Rows delivered before the failure. As rows count from 0, this is also the number of the
        // row that failed: 5 delivered means row 5 is bad.
        uint32_t rows;
        const char* openReason;
        const char* text;
    };
    // The row count also picks the wording for a format error: with 0 rows it was "refused by the
    // filter", with 3 the filter "could not load it". An empty open reason falls back to the
    // general text of the status, and an unknown status such as 42 is taken as the host's own.
    const Case cases[] = {
        {FLT_ERR_BAD_ROW, 5, "",
         "row 5: a row record is empty, cut short or does not unpack (status -7)"},
        {FLT_ERR_FORMAT, 0, "", "refused by the filter: not a valid CUT file (status -9)"},
        {FLT_ERR_FORMAT, 3, "", "the filter could not load it: not a valid CUT file (status -9)"},
        {FLT_ERR_NO_MEMORY, 2, "", "the filter ran out of memory: out of memory (status -1)"},
        {FLT_ERR_FILE_OPEN, 0, "Permission denied",
         "the filter could not open it: Permission denied (status -14)"},
        {FLT_ERR_FILE_OPEN, 0, "",
         "the filter could not open it: the file cannot be opened or created (status -14)"},
        {42, 1, "", "the filter could not load it: status of the host's own routine (status 42)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text([&](char* out, size_t n) {
                      return cutLoadFailure(c.status, c.rows, c.openReason, out, n);
                  }),
                  c.text);
    }
    // Salvage needs rows still outstanding, so 5 of 6 qualifies and 6 of 6 does not. A format
    // error and a success are excluded whatever the count.
    EXPECT_TRUE(cutLoadSalvageable(FLT_ERR_BAD_ROW, 5, 6));
    EXPECT_TRUE(cutLoadSalvageable(FLT_ERR_NO_MEMORY, 0, 6));
    EXPECT_FALSE(cutLoadSalvageable(FLT_ERR_BAD_ROW, 6, 6));
    EXPECT_FALSE(cutLoadSalvageable(FLT_ERR_FORMAT, 2, 6));
    EXPECT_FALSE(cutLoadSalvageable(FLT_OK, 2, 6));
    // The hint begins with a space because it is meant to follow a failure message. With 0 rows
    // there is nothing to keep and it is empty, although a load that stopped at row 0 can still
    // count as salvageable.
    EXPECT_EQ(text([](char* out, size_t n) { return cutSalvageHint(5, "", out, n); }),
              " (--salvage keeps the 5 rows before it)");
    EXPECT_EQ(text([](char* out, size_t n) { return cutSalvageHint(0, "", out, n); }), "");
}

TEST(PngMessages, RulesAndTheirWords) {
    // Eight signature bytes and one more, showing that longer input is accepted. Seven bytes are
    // too few, and the second array differs in its last byte alone.
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
    EXPECT_TRUE(isPngSignature(png, sizeof png));
    EXPECT_FALSE(isPngSignature(png, 7));
    const uint8_t dos[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0D};
    EXPECT_FALSE(isPngSignature(dos, sizeof dos));
    EXPECT_STREQ(cutNotPngText(), "not a PNG file");
    EXPECT_EQ(
        text([](char* out, size_t n) { return cutUnreadablePngText("IHDR: missing", out, n); }),
        "not a readable PNG: IHDR: missing");

    struct SizeCase {
        uint32_t width, height;
        const char* fault;
    };
    // The first case is the largest size accepted; the others go one past the width and one past
    // the height, so each limit is tested separately.
    const SizeCase sizes[] = {
        {65017, 65535, ""},
        {65018, 1, "65018 x 1 is larger than a CUT file holds (65017 x 65535)"},
        {1, 65536, "1 x 65536 is larger than a CUT file holds (65017 x 65535)"},
    };
    for (const SizeCase& c : sizes) {
        EXPECT_EQ(
            text([&](char* out, size_t n) { return cutPngSizeFault(c.width, c.height, out, n); }),
            c.fault);
    }
    struct PixelCase {
        CutPngPixelFault fault;
        const char* text;
    };
    const PixelCase pixels[] = {
        {CUT_PNG_NOT_OPAQUE, "pixel (3, 40) is not fully opaque (a CUT file has no alpha)"},
        {CUT_PNG_INEXACT_16_BIT,
         "pixel (3, 40) has a 16-bit sample that 8 bits cannot hold exactly"},
        {CUT_PNG_TOO_MANY_COLOURS, "more than 256 colours (the 257th at pixel (3, 40))"},
    };
    // Column 3 and row 40 differ so that swapped coordinates would show in the text.
    for (const PixelCase& c : pixels) {
        EXPECT_EQ(
            text([&](char* out, size_t n) { return cutPngPixelFault(c.fault, 3, 40, out, n); }),
            c.text);
    }
    // The hint starts with "; " so that it can be appended to the fault. Where no simple remedy is
    // offered it is empty, not null.
    EXPECT_STREQ(cutPngFixHint(CUT_PNG_NOT_OPAQUE),
                 "; flatten it onto a background first (ImageMagick's -background white -flatten)");
    EXPECT_STREQ(cutPngFixHint(CUT_PNG_INEXACT_16_BIT), "");
    EXPECT_TRUE(sixteenBitSampleFits(0));
    // An 8-bit value v widens to 257 * v, both bytes being equal: 200 becomes 51400, or 0xC8C8,
    // and 255 becomes 65535. 256 is 0x0100, whose bytes differ, so it cannot be narrowed without
    // loss.
    EXPECT_TRUE(sixteenBitSampleFits(257 * 200));
    EXPECT_TRUE(sixteenBitSampleFits(65535));
    EXPECT_FALSE(sixteenBitSampleFits(256));
}

// A buffer too small gets as much as fits and its NUL; the return says how
// long the whole text is, so the caller can try again.
TEST(MessageBuffers, CutShortAndClosedByNul) {
    const CutFileCheck check = withFault(CUT_FAULT_RUN_PAST_WIDTH, 12, 4410, 1);
    const std::string whole = "row 12 at byte 4410: a run reaches past the width 320";
    // The text has 53 characters. Capacity 53 therefore loses the last one to the NUL, and 54 is
    // the first that holds it all. The 80-byte buffer leaves room to look one byte past each
    // capacity.
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{5}, whole.size(), whole.size() + 1}) {
        SCOPED_TRACE(capacity);
        char buffer[80];
        // The filler makes every byte the writer touches visible, including one written beyond the
        // capacity.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(cutFaultPlace(check, buffer, capacity), whole.size());
        // With no room even for a NUL the buffer must stay untouched. The loop moves on because
        // there is no string to compare and capacity - 1 would wrap around.
        if (capacity == 0) {
            EXPECT_EQ(buffer[0], 'x');
            continue;
        }
        // At capacity 5 the buffer holds the four characters "row " and the NUL; at capacity 1 it
        // holds the NUL alone.
        EXPECT_EQ(std::string(buffer), whole.substr(0, capacity - 1));
        EXPECT_EQ(buffer[capacity], 'x');
    }
}

} // namespace
