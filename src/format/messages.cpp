// SPDX-License-Identifier: MIT
#include "format/messages.h"

#include "cutflt/status.h"

#include <string.h>

namespace {

// A text written into the caller's buffer: as much as fits, always closed
// by a NUL, and the length the whole text needs.
class Text {
  public:
    // Closes the buffer at once, so a function that returns before adding anything still hands
    // back an empty string. A capacity of 0 is allowed: nothing is written then, and only the
    // length is counted.
    Text(char* out, size_t capacity) : out_(out), capacity_(capacity) { close(); }

    // Copies while a byte is still free for the NUL but counts past that point, so a cut text
    // still reports its full length. With capacity 4, "abcdef" stores "abc" and a NUL, and
    // length() gives 6.
    Text& add(const char* text) {
        for (; *text != '\0'; ++text) {
            if (length_ + 1 < capacity_) {
                out_[length_] = *text;
            }
            ++length_;
        }
        close();
        return *this;
    }

    // Writes value in decimal. The largest uint64_t has 20 digits, so 21 bytes hold it with its
    // NUL.
    Text& add(uint64_t value) {
        char digits[21];
        size_t n = 0;
        // The digits come out lowest first and are reversed below. The body runs before the test
        // so that 0 still gives the one digit "0".
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char text[21];
        for (size_t i = 0; i < n; ++i) {
            text[i] = digits[n - 1 - i];
        }
        text[n] = '\0';
        return add(text);
    }

    // ", " between parts, when there is a part before.
    Text& part() { return length_ == 0 ? *this : add(", "); }

    // The length the whole text needs, without its NUL; a result of capacity or more means the
    // buffer holds a cut text. Callers here also test it for 0 to learn whether anything was said,
    // which works even when nothing fits.
    size_t length() const { return length_; }

  private:
    // Puts the NUL after the last byte kept: at length_ while the text fits, else in the buffer's
    // last byte. The zero check keeps capacity_ - 1 from wrapping round.
    void close() {
        if (capacity_ != 0) {
            out_[length_ + 1 < capacity_ ? length_ : capacity_ - 1] = '\0';
        }
    }

    char* out_;
    size_t capacity_;
    // Counts bytes asked for, not bytes stored, so it may pass capacity_; check it against
    // capacity_ before using it as an index into out_.
    size_t length_ = 0;
};

// The width follows as a number only for faults whose words call for it, so those words have to
// read well with a number after them.
Text& addFaultWords(Text& text, CutFault fault, uint16_t width) {
    text.add(cutFaultText(fault));
    if (faultNamesWidth(fault)) {
        text.add(" ").add(uint64_t{width});
    }
    return text;
}

// The place comes first, then the fault's words, as in "row 12 at byte 340: ...".
Text& addRowFault(Text& text, uint32_t row, uint64_t offset, CutFault fault, uint16_t width) {
    text.add("row ").add(uint64_t{row}).add(" at byte ").add(offset).add(": ");
    return addFaultWords(text, fault, width);
}

// Adds nothing for a file without fault; cutCheckLine relies on that to go on to the palette. A
// header fault is given without row or offset, since it belongs to no row.
Text& addFaultPlace(Text& text, const CutFileCheck& check) {
    if (check.fault == CUT_FAULT_NONE) {
        return text;
    }
    if (isHeaderFault(check.fault)) {
        return addFaultWords(text, check.fault, check.header.width);
    }
    return addRowFault(text, check.faultRow, check.faultOffset, check.fault, check.header.width);
}

// The recognised kinds that are not CUT. Their colours count only when the user names the file, so
// callers weigh this together with palette.given. An unknown kind is not among them.
bool isOtherKind(PaletteFileKind kind) {
    return kind == PAL_KIND_JASC || kind == PAL_KIND_RIFF;
}

// "found as NAME" when the lookup reached another name than the one derived.
bool foundAsOther(const CutPaletteReading& palette) {
    // An empty path means no file name to report, so it is ruled out before the names are
    // compared. The comparison is by exact bytes, so a difference in letter case alone counts as
    // another name.
    return palette.path[0] != '\0' && strcmp(palette.path, palette.expectedPath) != 0;
}

// Adds nothing when the name is the expected one, which is why callers follow it with part(): the
// comma then appears only after a "found as".
Text& addFoundAs(Text& text, const CutPaletteReading& palette) {
    return foundAsOther(palette) ? text.add("found as ").add(palette.path) : text;
}

// Leaves the text untouched when there is nothing to complain of, and cutCheckLine takes that as a
// pass. The state is settled first, because kind, colours and size are looked at only for a
// palette that was read.
Text& addPaletteFault(Text& text, const CutPaletteReading& palette) {
    switch (palette.state) {
    case CUT_PALETTE_TOO_LONG:
        return text.add("palette: the palette path would be too long for the filter");
    case CUT_PALETTE_MISSING:
        return text.add("palette ").add(palette.expectedPath).add(": missing");
    case CUT_PALETTE_UNREADABLE:
        return text.add("palette ").add(palette.path).add(": ").add(palette.openError);
    case CUT_PALETTE_READ:
        break;
    }
    if (isOtherKind(palette.kind)) {
        // A JASC or RIFF palette the user gave is accepted as it is; the same file met by the
        // lookup is a fault.
        if (palette.given) {
            return text;
        }
        return text.add("palette ")
            .add(palette.path)
            .add(": a ")
            .add(paletteKindName(palette.kind))
            .add(" palette, not a CUT palette");
    }
    // JASC and RIFF have returned above, so what fails here is a file of no recognised kind, and
    // palette.problem supplies the reason.
    if (palette.kind != PAL_KIND_CUT) {
        return text.add("palette ")
            .add(palette.path)
            .add(": not a CUT palette: ")
            .add(palette.problem);
    }
    // A short CUT palette is a fault for the check, though cutPaletteUsed still counts it as used
    // and cutPaletteState reports the missing colours as black.
    if (palette.colours < PAL_ENTRY_COUNT) {
        return text.add("palette ")
            .add(palette.path)
            .add(": ")
            .add(palette.size)
            .add(" bytes of ")
            .add(uint64_t{paletteBytesForAllEntries()})
            .add(": holds ")
            .add(uint64_t{palette.colours})
            .add(" of 256 colours");
    }
    return text;
}

// What a file without fault holds, for its OK line.
Text& addOkDetails(Text& text, const CutFileCheck& check, const CutPaletteReading& palette) {
    // Reached from cutCheckLine only when neither the file nor the palette added a fault, so the
    // palette has been read and its path and kind can be named.
    text.add(uint64_t{check.header.width})
        .add(" x ")
        .add(uint64_t{check.header.height})
        .add(", rows closed by the single byte ")
        .add(uint64_t{check.singleEndings})
        .add(", by 00 00 ")
        .add(uint64_t{check.doubleEndings});
    if (check.shortRows != 0) {
        text.add(", ").add(uint64_t{check.shortRows}).add(" rows short of the width");
    }
    if (check.trailingBytes != 0) {
        text.add(", ").add(check.trailingBytes).add(" bytes after the image");
    }
    text.add("; palette ")
        .add(palette.path)
        .add(" (")
        .add(paletteKindName(palette.kind))
        .add(", ")
        .add(uint64_t{palette.colours})
        .add(" colours");
    // A maximum of 255 is the full range of a channel and goes unmentioned. Other kinds state no
    // maximum here.
    if (palette.kind == PAL_KIND_CUT && palette.limit != 255) {
        text.add(", maximum ")
            .add(uint64_t{palette.limit})
            .add(palette.withinLimit ? "" : " exceeded by some colours");
    }
    return text.add(")");
}

} // namespace

size_t cutFaultWords(CutFault fault, uint16_t width, char* out, size_t capacity) {
    Text text(out, capacity);
    return addFaultWords(text, fault, width).length();
}

size_t cutRowFaultText(uint32_t row, uint64_t offset, CutFault fault, uint16_t width, char* out,
                       size_t capacity) {
    Text text(out, capacity);
    return addRowFault(text, row, offset, fault, width).length();
}

size_t cutFaultPlace(const CutFileCheck& check, char* out, size_t capacity) {
    Text text(out, capacity);
    return addFaultPlace(text, check).length();
}

const char* paletteKindName(PaletteFileKind kind) {
    switch (kind) {
    case PAL_KIND_CUT:
        return "CUT";
    case PAL_KIND_JASC:
        return "JASC";
    case PAL_KIND_RIFF:
        return "RIFF";
    case PAL_KIND_UNKNOWN:
        break;
    }
    // Also answers for a value outside the enumeration, so the result is never null and can go
    // straight into add().
    return "unknown";
}

const char* cutFallbackName(CutFallbackPalette fallback) {
    switch (fallback) {
    case CUT_FALLBACK_KERNEL_DEFAULT:
        return "the kernel's default palette";
    case CUT_FALLBACK_GREY:
        return "a greyscale palette";
    case CUT_FALLBACK_MONO:
        break;
    }
    return "a black and white palette";
}

// Expects a file already found to be of unknown kind; only the size picks the reason. The 40 is
// spelled out in the text, so it has to change together with PAL_HEADER_SIZE.
const char* cutUnknownPaletteProblem(uint64_t size) {
    return size < PAL_HEADER_SIZE ? "it is shorter than the 40-byte header of a CUT palette"
                                  : "it has no CUT palette header (\"AH\" and file kind 10)";
}

// The kind is trusted only once the state says the file was read. The number of colours plays no
// part, so a short palette is still used.
bool cutPaletteUsed(const CutPaletteReading& palette) {
    return palette.state == CUT_PALETTE_READ && palette.kind == PAL_KIND_CUT;
}

// Meaningful for a palette that is not used: a file that was read but rejected leads to greyscale,
// while one that is too long in path, missing or unreadable leads to the kernel's default. The
// state alone decides, so ask cutPaletteUsed first.
CutFallbackPalette cutFilterFallback(const CutPaletteReading& palette) {
    return palette.state == CUT_PALETTE_READ ? CUT_FALLBACK_GREY : CUT_FALLBACK_KERNEL_DEFAULT;
}

size_t cutPaletteFault(const CutPaletteReading& palette, char* out, size_t capacity) {
    Text text(out, capacity);
    return addPaletteFault(text, palette).length();
}

// The tests run from the least usable palette to the most: states without a file, then kinds that
// are not CUT, then the CUT palette with its remarks. Later branches depend on the earlier
// returns.
size_t cutPaletteState(const CutPaletteReading& palette, const char* optionPrefix, char* out,
                       size_t capacity) {
    Text text(out, capacity);
    switch (palette.state) {
    case CUT_PALETTE_TOO_LONG:
        return text.add("path too long for the filter: the kernel's default palette is used")
            .length();
    case CUT_PALETTE_MISSING:
        return text.add("missing: the kernel's default palette is used").length();
    case CUT_PALETTE_UNREADABLE:
        return addFoundAs(text, palette)
            .part()
            .add(palette.openError)
            .add(": the kernel's default palette is used")
            .length();
    case CUT_PALETTE_READ:
        break;
    }
    const char* kind = paletteKindName(palette.kind);
    // A given palette is described by kind and colours and not as a mismatch, so this has to come
    // before the isOtherKind test.
    if (palette.given && palette.kind != PAL_KIND_CUT) {
        return text.add("a ")
            .add(kind)
            .add(" palette of ")
            .add(uint64_t{palette.colours})
            .add(" colours")
            .length();
    }
    if (isOtherKind(palette.kind)) {
        return addFoundAs(text, palette)
            .part()
            .add("a ")
            .add(kind)
            .add(" palette, not a CUT palette: no palette is attached, greyscale is written (")
            .add(optionPrefix)
            .add("--palette uses it)")
            .length();
    }
    if (palette.kind != PAL_KIND_CUT) {
        return addFoundAs(text, palette)
            .part()
            .add("malformed: no palette is attached, greyscale is written")
            .length();
    }
    // Only CUT palettes get this far. One of these two texts is always added, so each later part()
    // puts its comma, as in "found, holds 16 of 256 colours; the rest are black".
    if (foundAsOther(palette)) {
        addFoundAs(text, palette);
    } else {
        text.add("found");
    }
    if (palette.colours < PAL_ENTRY_COUNT) {
        text.part()
            .add("holds ")
            .add(uint64_t{palette.colours})
            .add(" of 256 colours; the rest are black");
    }
    if (palette.limit != 255 && palette.limit != 0) {
        text.part()
            .add("maximum ")
            .add(uint64_t{palette.limit})
            .add(palette.scaled ? ": decode scales the colours to 0..255"
                                : ", exceeded: colours kept as they stand");
    }
    return text.length();
}

// Empty, with length 0, when there is nothing to warn of: the palette is not used, or it holds all
// 256 colours.
size_t cutShortPaletteWarning(const CutPaletteReading& palette, char* out, size_t capacity) {
    Text text(out, capacity);
    if (!cutPaletteUsed(palette) || palette.colours >= PAL_ENTRY_COUNT) {
        return text.length();
    }
    return text.add(palette.path)
        .add(" holds ")
        .add(uint64_t{palette.colours})
        .add(" of 256 colours (")
        .add(palette.size)
        .add(" bytes of ")
        .add(uint64_t{paletteBytesForAllEntries()})
        .add("); the rest are black")
        .length();
}

size_t cutPaletteScalingNote(const CutPaletteReading& palette, bool raw, const char* optionPrefix,
                             char* out, size_t capacity) {
    Text text(out, capacity);
    // Silent for a maximum of 0 and for 255 upwards. Unlike cutPaletteUsed this does not look at
    // the state, only at the kind.
    if (palette.kind != PAL_KIND_CUT || palette.limit >= 255 || palette.limit == 0) {
        return text.length();
    }
    text.add(palette.path).add(" states a maximum of ").add(uint64_t{palette.limit});
    // Comes before the raw test because colours above the stated maximum are kept whatever the
    // option says; offering --raw-palette there would be pointless.
    if (!palette.withinLimit) {
        return text.add(" per channel, but some colours exceed it; kept as they stand").length();
    }
    if (raw) {
        return text.add(" per channel; kept as they stand").length();
    }
    return text.add(" per channel; colours scaled to 0..255 (")
        .add(optionPrefix)
        .add("--raw-palette keeps them)")
        .length();
}

// Call it only when no CUT palette was used: a CUT palette that was read would fall into the last
// branch and be called malformed. The fallback comes from the caller, as it need not be the one
// cutFilterFallback names.
size_t cutNoPaletteWarning(const CutPaletteReading& palette, CutFallbackPalette used,
                           const char* optionPrefix, char* out, size_t capacity) {
    Text text(out, capacity);
    switch (palette.state) {
    case CUT_PALETTE_TOO_LONG:
        text.add("the palette path would be too long for the filter");
        break;
    case CUT_PALETTE_MISSING:
        text.add("no palette file ").add(palette.expectedPath);
        break;
    case CUT_PALETTE_UNREADABLE:
        text.add("the palette file ").add(palette.path).add(" ").add(palette.openError);
        break;
    case CUT_PALETTE_READ:
        if (isOtherKind(palette.kind)) {
            text.add(palette.path)
                .add(" is a ")
                .add(paletteKindName(palette.kind))
                .add(" palette, not a CUT palette (")
                .add(optionPrefix)
                .add("--palette ")
                .add(palette.path)
                .add(" uses its colours)");
        } else {
            text.add("the palette file ").add(palette.path).add(" is malformed");
        }
        break;
    }
    return text.add("; ").add(cutFallbackName(used)).add(" was used").length();
}

size_t cutCheckLine(const CutFileCheck& check, const CutPaletteReading& palette, char* out,
                    size_t capacity) {
    Text text(out, capacity);
    addFaultPlace(text, check);
    // An empty text serves as the flag for "no fault so far". The file's own fault takes
    // precedence, and the palette is looked at only when the file has none.
    if (text.length() == 0) {
        addPaletteFault(text, palette);
    }
    if (text.length() == 0) {
        return addOkDetails(text.add("OK: "), check, palette).length();
    }
    // The line names one bad row only, so the count is added when there are more, as in " (3 bad
    // rows)".
    if (check.rowFaults > 1) {
        text.add(" (").add(uint64_t{check.rowFaults}).add(" bad rows)");
    }
    return text.length();
}

size_t cutLoadFailure(int32_t status, uint32_t rows, const char* openReason, char* out,
                      size_t capacity) {
    Text text(out, capacity);
    const char* words = fltStatusText(status);
    // rows counts what arrived before the failure, which is also the failing row's number counted
    // from 0: after 12 good rows, 0 to 11, the text says "row 12". A format error after some rows
    // is not a refusal and takes the general wording at the end.
    if (status == FLT_ERR_BAD_ROW) {
        text.add("row ").add(uint64_t{rows}).add(": ");
    } else if (status == FLT_ERR_FORMAT && rows == 0) {
        text.add("refused by the filter: ");
    } else if (status == FLT_ERR_NO_MEMORY) {
        text.add("the filter ran out of memory: ");
    } else if (status == FLT_ERR_FILE_OPEN) {
        text.add("the filter could not open it: ");
        // An empty reason keeps the status's own words. openReason must not be null for this
        // status.
        if (openReason[0] != '\0') {
            words = openReason;
        }
    } else {
        text.add("the filter could not load it: ");
    }
    text.add(words).add(" (status ");
    if (status < 0) {
        text.add("-");
    }
    // add() takes unsigned numbers, so the sign is written apart. Widening before negating matters
    // for the lowest int32_t, whose magnitude 2147483648 does not fit in 32 bits.
    const int64_t magnitude = status < 0 ? -static_cast<int64_t>(status) : status;
    return text.add(static_cast<uint64_t>(magnitude)).add(")").length();
}

// A format error is excluded whatever the rows. With 0 rows of a taller image this is still true,
// while cutSalvageHint stays empty, so the two are not interchangeable.
bool cutLoadSalvageable(int32_t status, uint32_t rows, uint32_t height) {
    return status != FLT_OK && status != FLT_ERR_FORMAT && rows < height;
}

// Starts with a space because it is meant to follow a failure text. With no rows there is nothing
// to keep and the text is empty.
size_t cutSalvageHint(uint32_t rows, const char* optionPrefix, char* out, size_t capacity) {
    Text text(out, capacity);
    if (rows == 0) {
        return text.length();
    }
    return text.add(" (")
        .add(optionPrefix)
        .add("--salvage keeps the ")
        .add(uint64_t{rows})
        .add(" rows before it)")
        .length();
}

bool isPngSignature(const uint8_t* bytes, size_t size) {
    static const uint8_t signature[CUT_PNG_SIGNATURE_SIZE] = {0x89, 'P',  'N',  'G',
                                                              0x0D, 0x0A, 0x1A, 0x0A};
    // The size is tested first, so memcmp does not read past a short buffer.
    return size >= CUT_PNG_SIGNATURE_SIZE && memcmp(bytes, signature, sizeof signature) == 0;
}

const char* cutNotPngText() {
    return "not a PNG file";
}

size_t cutUnreadablePngText(const char* reason, char* out, size_t capacity) {
    Text text(out, capacity);
    return text.add("not a readable PNG: ").add(reason).length();
}

// An empty text means the size can be saved. The limits are printed from the constants, so the
// message follows them if they change.
size_t cutPngSizeFault(uint32_t width, uint32_t height, char* out, size_t capacity) {
    Text text(out, capacity);
    if (isSavableSize(width, height)) {
        return text.length();
    }
    return text.add(uint64_t{width})
        .add(" x ")
        .add(uint64_t{height})
        .add(" is larger than a CUT file holds (")
        .add(uint64_t{CUT_MAX_SAVE_WIDTH})
        .add(" x ")
        .add(uint64_t{CUT_MAX_HEIGHT})
        .add(")")
        .length();
}

size_t cutPngPixelFault(CutPngPixelFault fault, uint32_t x, uint32_t y, char* out,
                        size_t capacity) {
    Text text(out, capacity);
    // Returns the same text it was given, so the place can open a sentence or stand inside one, as
    // in "more than 256 colours (the 257th at pixel (3, 4))".
    const auto pixel = [&](Text& t) -> Text& {
        return t.add("pixel (").add(uint64_t{x}).add(", ").add(uint64_t{y}).add(")");
    };
    switch (fault) {
    case CUT_PNG_NOT_OPAQUE:
        return pixel(text).add(" is not fully opaque (a CUT file has no alpha)").length();
    case CUT_PNG_INEXACT_16_BIT:
        return pixel(text).add(" has a 16-bit sample that 8 bits cannot hold exactly").length();
    case CUT_PNG_TOO_MANY_COLOURS:
        break;
    }
    return pixel(text.add("more than 256 colours (the 257th at ")).add(")").length();
}

// Empty for a reading without fault. Each fault uses only its own fields: count alone when it is
// out of range, count and held when colours are lacking, line for a bad line.
size_t otherPaletteProblem(const OtherPaletteReading& reading, char* out, size_t capacity) {
    Text text(out, capacity);
    switch (reading.fault) {
    case OTHER_PALETTE_OK:
        break;
    case OTHER_PALETTE_NO_COUNT:
        text.add("no colour count on its third line");
        break;
    case OTHER_PALETTE_COUNT:
        text.add("lists ").add(uint64_t{reading.count}).add(" colours, not 1 to 256");
        break;
    case OTHER_PALETTE_TOO_FEW:
        text.add("lists ")
            .add(uint64_t{reading.count})
            .add(" colours but holds ")
            .add(uint64_t{reading.held});
        break;
    case OTHER_PALETTE_BAD_LINE:
        text.add("line ").add(uint64_t{reading.line}).add(" is not three numbers 0 to 255");
        break;
    case OTHER_PALETTE_DATA_SHORT:
        text.add("its data chunk is cut short");
        break;
    case OTHER_PALETTE_NO_DATA:
        text.add("it has no data chunk");
        break;
    }
    return text.length();
}

// Begins with "; " so that it can follow the text of cutPngPixelFault directly. An inexact 16-bit
// sample has no hint and gives an empty string, not null.
const char* cutPngFixHint(CutPngPixelFault fault) {
    switch (fault) {
    case CUT_PNG_NOT_OPAQUE:
        return "; flatten it onto a background first (ImageMagick's -background white "
               "-flatten)";
    case CUT_PNG_TOO_MANY_COLOURS:
        return "; reduce it to 256 colours first (pngquant 256, or ImageMagick's -colors 256 "
               "PNG8:OUT.png)";
    case CUT_PNG_INEXACT_16_BIT:
        break;
    }
    return "";
}

size_t paletteBytesProblem(const PaletteBytesReading& reading, uint64_t size, char* out,
                           size_t capacity) {
    // size matters only for an unknown kind, where it chooses between the two reasons. Any other
    // kind is explained by reading.other, and may give an empty text.
    if (reading.kind == PAL_KIND_UNKNOWN) {
        return Text(out, capacity).add(cutUnknownPaletteProblem(size)).length();
    }
    return otherPaletteProblem(reading.other, out, capacity);
}
