// SPDX-License-Identifier: MIT
// The C functions the web page calls, over the format core. The page copies a
// file's bytes into memory it got from cut_alloc, calls these and reads the
// results back; every buffer a call needs beyond that is allocated here.
//
// Images are decoded and encoded by the format core's whole-image calls
// (cut_image.h), which deliver the rows as the filter's load does; the
// checker and the messages are the core's too.
#include "cutflt/status.h"
#include "default_palette.h"
#include "format/cut_check.h"
#include "format/cut_format.h"
#include "format/cut_image.h"
#include "format/messages.h"
#include "format/palette_format.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define CUT_WASM_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

struct MemorySource {
    const uint8_t* bytes;
    size_t size;
    size_t position;
};

size_t readMemory(void* context, uint8_t* buffer, size_t count) {
    auto* source = static_cast<MemorySource*>(context);
    const size_t left = source->size - source->position;
    const size_t n = count < left ? count : left;
    memcpy(buffer, source->bytes + source->position, n);
    source->position += n;
    return n;
}

// The first row faults of a check, as the page lists them.
struct FaultList {
    uint32_t* words; // CUT_WASM_FAULT_WORDS per fault
    uint32_t capacity;
    uint32_t count;
};

// Words of one listed row fault: row, file offset, fault, pixels before it.
constexpr uint32_t CUT_WASM_FAULT_WORDS = 4;

void listRowFault(void* context, uint32_t row, uint64_t offset, const RowCheck& check) {
    auto* list = static_cast<FaultList*>(context);
    if (list->count == list->capacity) {
        return;
    }
    uint32_t* words = list->words + list->count * CUT_WASM_FAULT_WORDS;
    words[0] = row;
    words[1] = static_cast<uint32_t>(offset);
    words[2] = check.fault;
    words[3] = check.pixels;
    ++list->count;
}

void colorsToBytes(const PaletteColor colors[PAL_ENTRY_COUNT], uint8_t* rgb) {
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        rgb[3 * i] = colors[i].red;
        rgb[3 * i + 1] = colors[i].green;
        rgb[3 * i + 2] = colors[i].blue;
    }
}

// File names in the browser are UTF-8, which has no double-byte characters.
bool noLeadBytes(uint8_t) {
    return false;
}

} // namespace

CUT_WASM_EXPORT(cut_alloc) uint8_t* wasmAlloc(uint32_t size) {
    return static_cast<uint8_t*>(malloc(size != 0 ? size : 1));
}

CUT_WASM_EXPORT(cut_free) void wasmFree(void* block) {
    free(block);
}

// limits: the widest and the tallest image a save takes.
CUT_WASM_EXPORT(cut_limits) void wasmLimits(uint32_t* limits) {
    limits[0] = CUT_MAX_SAVE_WIDTH;
    limits[1] = CUT_MAX_HEIGHT;
}

// The unpacked size the filter reports for an image (rows padded to words).
CUT_WASM_EXPORT(cut_image_bytes) uint32_t wasmImageBytes(uint32_t width, uint32_t height) {
    return imageBytes(width, height, CUT_BITS_PER_PIXEL);
}

// The header as the filter's probe reads it: 1 when the file starts with a
// whole header that describes an image. size receives width, height and the
// reserved word whenever the six bytes are there.
CUT_WASM_EXPORT(cut_read_header)
int32_t wasmReadHeader(const uint8_t* file, uint32_t fileSize, uint32_t* size) {
    if (fileSize < CUT_HEADER_SIZE) {
        return 0;
    }
    CutHeader header{};
    const bool valid = parseCutHeader(file, &header);
    size[0] = header.width;
    size[1] = header.height;
    size[2] = header.reserved;
    return valid ? 1 : 0;
}

// Unpacks every row into pixels (width * height bytes, top row first) as the
// filter's load delivers them: one line carried from row to row, zeros before
// the first, so that a row shorter than the width shows the end of the row
// before it. Returns FLT_OK, FLT_ERR_FORMAT (no header), FLT_ERR_BAD_ROW (a
// record empty, cut short or not unpacking; rows before it are in pixels) or
// FLT_ERR_NO_MEMORY; rows receives the number of rows delivered. pixels may
// be null, for the verdict alone.
CUT_WASM_EXPORT(cut_unpack_image)
int32_t wasmUnpackImage(const uint8_t* file, uint32_t fileSize, uint8_t* pixels, uint32_t* rows) {
    *rows = 0;
    CutHeader header{};
    if (!readCutImageHeader(file, fileSize, &header)) {
        return FLT_ERR_FORMAT;
    }
    CutDecodeResult result{};
    if (pixels != nullptr) {
        const size_t pixelsSize = static_cast<size_t>(header.width) * header.height;
        result = decodeCutImage(file, fileSize, pixels, header.width, pixelsSize);
    } else {
        auto* line = static_cast<uint8_t*>(malloc(header.width));
        if (line == nullptr) {
            return FLT_ERR_NO_MEMORY;
        }
        const CutRowSink verdictOnly{
            nullptr, [](void*, uint32_t, const uint8_t*, uint16_t) { return true; }};
        result = decodeCutRows(file, fileSize, line, verdictOnly);
        free(line);
    }
    *rows = result.rows;
    switch (result.end) {
    case CUT_DECODE_COMPLETE:
        return FLT_OK;
    case CUT_DECODE_NO_IMAGE:
        return FLT_ERR_FORMAT;
    case CUT_DECODE_BAD_ROW:
    case CUT_DECODE_STOPPED:
        break;
    }
    return FLT_ERR_BAD_ROW;
}

// Decodes the rows of a file into pixels (width bytes a row, top row first),
// as many as pixelsSize bytes hold, so that the caller allocates for the rows
// it knows are there. Returns the decode's end (CutDecodeEnd: complete, no
// image, a bad row, or stopped when pixels were full); rows receives the
// number of rows delivered.
CUT_WASM_EXPORT(cut_decode_image)
int32_t wasmDecodeImage(const uint8_t* file, uint32_t fileSize, uint8_t* pixels,
                        uint32_t pixelsSize, uint32_t* rows) {
    CutHeader header{};
    readCutImageHeader(file, fileSize, &header);
    const CutDecodeResult result = decodeCutImage(file, fileSize, pixels, header.width, pixelsSize);
    *rows = result.rows;
    return result.end;
}

// The checker's reading of the whole file (checkCutFile). summary receives
// CUT_WASM_SUMMARY_WORDS words: no fault (1/0), the first fault, its row, its
// offset, rows before it, row faults, short rows, rows with the single-byte
// and with the 00 00 ending, the end of the image, trailing bytes, width,
// height, reserved word, faults listed. faults receives up to maxFaults row
// faults, CUT_WASM_FAULT_WORDS words each. Returns 1 when the file has no
// fault, 0 when it has one, FLT_ERR_NO_MEMORY when the scratch is missing.
CUT_WASM_EXPORT(cut_check_file)
int32_t wasmCheckFile(const uint8_t* file, uint32_t fileSize, uint32_t* summary, uint32_t* faults,
                      uint32_t maxFaults) {
    auto* record = static_cast<uint8_t*>(malloc(0xFFFF));
    if (record == nullptr) {
        return FLT_ERR_NO_MEMORY;
    }
    MemorySource memory{file, fileSize, 0};
    FaultList list{faults, maxFaults, 0};
    CutFileCheck check{};
    const bool clean = checkCutFile({&memory, readMemory}, record, &check, {&list, listRowFault});
    free(record);
    const uint32_t words[] = {
        clean ? 1u : 0u,
        check.fault,
        check.faultRow,
        static_cast<uint32_t>(check.faultOffset),
        check.goodRowsBefore,
        check.rowFaults,
        check.shortRows,
        check.singleEndings,
        check.doubleEndings,
        static_cast<uint32_t>(check.imageEnd),
        static_cast<uint32_t>(check.trailingBytes),
        check.header.width,
        check.header.height,
        check.header.reserved,
        list.count,
    };
    memcpy(summary, words, sizeof words);
    return clean ? 1 : 0;
}

// The words of a fault, as a NUL-terminated string in the module's memory.
CUT_WASM_EXPORT(cut_fault_text) const char* wasmFaultText(uint32_t fault) {
    return cutFaultText(static_cast<CutFault>(fault));
}

// 1 for the faults whose words go on with the width ("a run reaches past
// the width 320").
CUT_WASM_EXPORT(cut_fault_names_width) int32_t wasmFaultNamesWidth(uint32_t fault) {
    return faultNamesWidth(static_cast<CutFault>(fault)) ? 1 : 0;
}

// 1 for the faults of the header, which have no row.
CUT_WASM_EXPORT(cut_is_header_fault) int32_t wasmIsHeaderFault(uint32_t fault) {
    return isHeaderFault(static_cast<CutFault>(fault)) ? 1 : 0;
}

// The words of a status code of the filter's, as a NUL-terminated string.
CUT_WASM_EXPORT(cut_status_text) const char* wasmStatusText(int32_t status) {
    return fltStatusText(status);
}

// The palette path the filter derives from imagePath (UTF-8), into
// palettePath (PAL_PATH_SIZE bytes). 0 when it would be too long.
CUT_WASM_EXPORT(cut_palette_file_name)
int32_t wasmPaletteFileName(const char* imagePath, char* palettePath) {
    return paletteFileName(imagePath, palettePath, noLeadBytes) ? 1 : 0;
}

// What a palette file holds: info receives five words
// (paletteFileKind, the entries held whole, the maximum the header states,
// whether every colour keeps to it, the maximum the colours are scaled up
// from), and for a CUT palette rgb (768 bytes) its colours as the page shows
// them: as the filter reads them, scaled up from paletteScaleFrom. Other
// kinds leave rgb alone; the filter attaches no palette for them.
CUT_WASM_EXPORT(cut_inspect_palette)
void wasmInspectPalette(const uint8_t* file, uint32_t size, uint8_t* rgb, uint32_t* info) {
    const PaletteFileKind kind = paletteFileKind(file, size);
    uint32_t words[] = {kind, 0, 0, 0, 255};
    if (kind == PAL_KIND_CUT) {
        PaletteColor colors[PAL_ENTRY_COUNT];
        words[1] = static_cast<uint32_t>(readPaletteColors(file, size, colors));
        const uint16_t limit = paletteLimit(file);
        const uint16_t from = paletteScaleFrom(limit, colors);
        words[2] = limit;
        words[3] = paletteWithinLimit(colors, limit) ? 1 : 0;
        words[4] = from;
        if (from != 255) {
            for (PaletteColor& color : colors) {
                color = {scalePaletteLevel(color.red, from), scalePaletteLevel(color.green, from),
                         scalePaletteLevel(color.blue, from)};
            }
        }
        colorsToBytes(colors, rgb);
    }
    memcpy(info, words, sizeof words);
}

// The size of a palette file that holds every entry whole.
CUT_WASM_EXPORT(cut_palette_bytes_for_all_entries) uint32_t wasmPaletteBytesForAllEntries() {
    return paletteBytesForAllEntries();
}

// The kernel's default palette, into rgb (768 bytes).
CUT_WASM_EXPORT(cut_default_palette) void wasmDefaultPalette(uint8_t* rgb) {
    PaletteColor colors[PAL_ENTRY_COUNT];
    defaultPaletteColors(colors);
    colorsToBytes(colors, rgb);
}

// The palette file (PAL_FILE_SIZE bytes) of 256 colours given as rgb.
CUT_WASM_EXPORT(cut_write_palette) void wasmWritePalette(const uint8_t* rgb, uint8_t* file) {
    PaletteColor colors[PAL_ENTRY_COUNT];
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        colors[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    }
    writePaletteFileBytes(colors, file);
}

// A CUT file of width x height pixels (top row first), each row packed by
// packRow and written in the single-byte form. *file receives a block from
// cut_alloc (the caller frees it) and *fileSize its length. Returns FLT_OK,
// FLT_ERR_FORMAT when the size cannot be saved, or FLT_ERR_NO_MEMORY.
CUT_WASM_EXPORT(cut_encode)
int32_t wasmEncode(const uint8_t* pixels, uint32_t width, uint32_t height, uint8_t** file,
                   uint32_t* fileSize) {
    *file = nullptr;
    *fileSize = 0;
    if (!isSavableSize(width, height)) {
        return FLT_ERR_FORMAT;
    }
    // Every record at its longest; more than the module's memory for the
    // largest sizes, which is no memory either.
    const uint64_t capacity = maxCutFileSize(width, height) + 1;
    if (capacity > UINT32_MAX) {
        return FLT_ERR_NO_MEMORY;
    }
    auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity)));
    if (out == nullptr) {
        return FLT_ERR_NO_MEMORY;
    }
    const CutEncodeResult result =
        encodeCutImage(pixels, width, width, height, CUT_CLOSE_SINGLE, out, capacity);
    if (result.status != CUT_ENCODE_OK) {
        free(out);
        return FLT_ERR_FORMAT;
    }
    *file = out;
    *fileSize = static_cast<uint32_t>(result.size);
    return FLT_OK;
}

// ---- What the page tells the user: the format core's sentences ----------
//
// Every text call writes into a block of the page's (out, capacity bytes),
// returns the length of the whole text and is read back with codec.string
// (a return of capacity or more means the block was too small: call again
// with a larger one). The converter's options are named "cutconv --option".
//
//   Palette file. Allocate cut_palette_reading_size() bytes and fill them
//   with cut_palette_reading(state, expectedPath, path, openError, bytes,
//   size, reading): state 0 path too long, 1 missing, 2 unreadable, 3 read;
//   the three paths NUL-terminated UTF-8 (0 for none), bytes the file's
//   bytes when read (else 0). The strings must stay where they are while the
//   reading is used. Then cut_palette_text(reading, which, out, capacity)
//   with which: 0 the palette line of the description (cutconv info), 1 the
//   check's fault ('' when none), 2 the warning for a palette short of 256
//   colours, 3 the note on a stated maximum below 255, 4 the warning for an
//   image decoded without the file's colours (naming what was used instead,
//   cut_palette_fallback's palette); 2 and 3 apply when cut_palette_used,
//   4 when not.
//   cut_palette_kind_name(kind): the name of a kind cut_inspect_palette
//   gave ("CUT", "JASC", "RIFF", "unknown"), a string pointer.
//   cut_palette_used(reading): 1 when the filter attaches the file's colours.
//   cut_palette_fallback(reading): what the load leaves otherwise: 0 the
//   kernel's default palette (cut_default_palette), 1 greys.
//
//   Check. cut_check_line(summary, reading, out, capacity): the line
//   cutconv check prints after "FILE: ", from the summary words
//   cut_check_file wrote (keep that block) and the palette reading.
//   cut_fault_place(summary, out, capacity): the first fault with its place
//   ('' when none). cut_row_fault_text(row, offset, fault, width, out,
//   capacity): one listed row fault, "row R at byte B: ...".
//
//   Load. cut_load_failure(status, rows, out, capacity): what the
//   converter says of a load that ended with status (not FLT_OK) after rows
//   rows, as cut_unpack_image reports them. cut_load_salvageable(status,
//   rows, height): 1 when the converter's --salvage would keep those rows;
//   then cut_salvage_hint(rows, out, capacity) is what it adds when not
//   asked to (appended to the failure as it stands).
//
//   PNG input. cut_is_png(bytes, size): 1 when the signature is there, else
//   show cut_not_png_text() (a string pointer). cut_unreadable_png_text(
//   reason, out, capacity): the decoder's reason (UTF-8) in the converter's
//   words. cut_png_size_fault(width, height, out, capacity): '' when a CUT
//   file holds the size. cut_png_pixel_fault(fault, x, y, out, capacity)
//   with fault 0 not opaque, 1 a 16-bit sample 8 bits cannot hold, 2 the
//   257th colour; cut_png_fix_hint(fault) (a string pointer) is what the
//   converter appends to it, '' when nothing. cut_sixteen_bit_sample_fits(v) and cut_max_colours()
//   are the rules themselves.
//
//   Case variants. cut_choose_case_variant(wanted, names, count): names is
//   count words, each the address of a NUL-terminated UTF-8 name; returns
//   the index of the name a lookup of wanted reads, or -1.

namespace {

// The prefix the page puts before the converter's option names.
constexpr const char* CUTCONV_PREFIX = "cutconv ";

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The check summary cut_check_file writes, read back.
CutFileCheck checkFromSummary(const uint32_t* words) {
    CutFileCheck check{};
    check.fault = static_cast<CutFault>(words[1]);
    check.faultRow = words[2];
    check.faultOffset = words[3];
    check.goodRowsBefore = words[4];
    check.rowFaults = words[5];
    check.shortRows = words[6];
    check.singleEndings = words[7];
    check.doubleEndings = words[8];
    check.imageEnd = words[9];
    check.trailingBytes = words[10];
    check.header = {static_cast<uint16_t>(words[11]), static_cast<uint16_t>(words[12]),
                    static_cast<uint16_t>(words[13])};
    return check;
}

} // namespace

CUT_WASM_EXPORT(cut_palette_reading_size) uint32_t wasmPaletteReadingSize() {
    return sizeof(CutPaletteReading);
}

CUT_WASM_EXPORT(cut_palette_reading)
void wasmPaletteReading(uint32_t state, const char* expectedPath, const char* path,
                        const char* openError, const uint8_t* file, uint32_t size,
                        CutPaletteReading* reading) {
    *reading = CutPaletteReading{};
    reading->state =
        state <= CUT_PALETTE_READ ? static_cast<CutPaletteState>(state) : CUT_PALETTE_UNREADABLE;
    reading->kind = PAL_KIND_UNKNOWN;
    reading->limit = 255;
    reading->withinLimit = true;
    reading->expectedPath = orEmpty(expectedPath);
    reading->path = orEmpty(path);
    reading->openError = orEmpty(openError);
    reading->problem = "";
    if (reading->state != CUT_PALETTE_READ || file == nullptr) {
        return;
    }
    reading->size = size;
    reading->kind = paletteFileKind(file, size);
    if (reading->kind == PAL_KIND_UNKNOWN) {
        reading->problem = cutUnknownPaletteProblem(size);
    } else if (reading->kind == PAL_KIND_CUT) {
        PaletteColor colors[PAL_ENTRY_COUNT];
        reading->colours = static_cast<uint32_t>(readPaletteColors(file, size, colors));
        reading->limit = paletteLimit(file);
        reading->withinLimit = paletteWithinLimit(colors, reading->limit);
        reading->scaled = paletteScaleFrom(reading->limit, colors) != 255;
    }
}

CUT_WASM_EXPORT(cut_palette_kind_name) const char* wasmPaletteKindName(uint32_t kind) {
    return paletteKindName(kind <= PAL_KIND_UNKNOWN ? static_cast<PaletteFileKind>(kind)
                                                    : PAL_KIND_UNKNOWN);
}

CUT_WASM_EXPORT(cut_palette_used) int32_t wasmPaletteUsed(const CutPaletteReading* reading) {
    return cutPaletteUsed(*reading) ? 1 : 0;
}

CUT_WASM_EXPORT(cut_palette_fallback)
int32_t wasmPaletteFallback(const CutPaletteReading* reading) {
    return cutFilterFallback(*reading) == CUT_FALLBACK_KERNEL_DEFAULT ? 0 : 1;
}

CUT_WASM_EXPORT(cut_palette_text)
uint32_t wasmPaletteText(const CutPaletteReading* reading, uint32_t which, char* out,
                         uint32_t capacity) {
    switch (which) {
    case 0:
        return cutPaletteState(*reading, CUTCONV_PREFIX, out, capacity);
    case 1:
        return cutPaletteFault(*reading, out, capacity);
    case 2:
        return cutShortPaletteWarning(*reading, out, capacity);
    case 3:
        return cutPaletteScalingNote(*reading, false, CUTCONV_PREFIX, out, capacity);
    case 4:
        return cutNoPaletteWarning(*reading, cutFilterFallback(*reading), CUTCONV_PREFIX, out,
                                   capacity);
    default:
        break;
    }
    if (capacity != 0) {
        out[0] = '\0';
    }
    return 0;
}

CUT_WASM_EXPORT(cut_check_line)
uint32_t wasmCheckLine(const uint32_t* summary, const CutPaletteReading* reading, char* out,
                       uint32_t capacity) {
    return cutCheckLine(checkFromSummary(summary), *reading, out, capacity);
}

CUT_WASM_EXPORT(cut_fault_place)
uint32_t wasmFaultPlace(const uint32_t* summary, char* out, uint32_t capacity) {
    return cutFaultPlace(checkFromSummary(summary), out, capacity);
}

CUT_WASM_EXPORT(cut_row_fault_text)
uint32_t wasmRowFaultText(uint32_t row, uint32_t offset, uint32_t fault, uint32_t width, char* out,
                          uint32_t capacity) {
    return cutRowFaultText(row, offset, static_cast<CutFault>(fault), static_cast<uint16_t>(width),
                           out, capacity);
}

CUT_WASM_EXPORT(cut_load_failure)
uint32_t wasmLoadFailure(int32_t status, uint32_t rows, char* out, uint32_t capacity) {
    return cutLoadFailure(status, rows, "", out, capacity);
}

CUT_WASM_EXPORT(cut_load_salvageable)
int32_t wasmLoadSalvageable(int32_t status, uint32_t rows, uint32_t height) {
    return cutLoadSalvageable(status, rows, height) ? 1 : 0;
}

CUT_WASM_EXPORT(cut_salvage_hint)
uint32_t wasmSalvageHint(uint32_t rows, char* out, uint32_t capacity) {
    return cutSalvageHint(rows, CUTCONV_PREFIX, out, capacity);
}

CUT_WASM_EXPORT(cut_is_png) int32_t wasmIsPng(const uint8_t* bytes, uint32_t size) {
    return isPngSignature(bytes, size) ? 1 : 0;
}

CUT_WASM_EXPORT(cut_not_png_text) const char* wasmNotPngText() {
    return cutNotPngText();
}

CUT_WASM_EXPORT(cut_unreadable_png_text)
uint32_t wasmUnreadablePngText(const char* reason, char* out, uint32_t capacity) {
    return cutUnreadablePngText(orEmpty(reason), out, capacity);
}

CUT_WASM_EXPORT(cut_png_size_fault)
uint32_t wasmPngSizeFault(uint32_t width, uint32_t height, char* out, uint32_t capacity) {
    return cutPngSizeFault(width, height, out, capacity);
}

CUT_WASM_EXPORT(cut_png_pixel_fault)
uint32_t wasmPngPixelFault(uint32_t fault, uint32_t x, uint32_t y, char* out, uint32_t capacity) {
    const CutPngPixelFault which = fault <= CUT_PNG_TOO_MANY_COLOURS
                                       ? static_cast<CutPngPixelFault>(fault)
                                       : CUT_PNG_NOT_OPAQUE;
    return cutPngPixelFault(which, x, y, out, capacity);
}

CUT_WASM_EXPORT(cut_png_fix_hint) const char* wasmPngFixHint(uint32_t fault) {
    return fault <= CUT_PNG_TOO_MANY_COLOURS ? cutPngFixHint(static_cast<CutPngPixelFault>(fault))
                                             : "";
}

CUT_WASM_EXPORT(cut_sixteen_bit_sample_fits) int32_t wasmSixteenBitSampleFits(uint32_t sample) {
    return sample <= 0xFFFF && sixteenBitSampleFits(static_cast<uint16_t>(sample)) ? 1 : 0;
}

CUT_WASM_EXPORT(cut_max_colours) uint32_t wasmMaxColours() {
    return CUT_MAX_COLOURS;
}

CUT_WASM_EXPORT(cut_choose_case_variant)
int32_t wasmChooseCaseVariant(const char* wanted, const char* const* names, uint32_t count) {
    return chooseCaseVariant(wanted, names, count);
}
