// The C functions the web page calls, over the format core. The page copies a
// file's bytes into memory it got from cut_alloc, calls these and reads the
// results back; every buffer a call needs beyond that is allocated here.
//
// Rows and records are read and written the way the filter's load and save
// drivers do it, with the format core doing every step that the drivers
// leave to it.
#include "cutflt/status.h"
#include "default_palette.h"
#include "format/cut_check.h"
#include "format/cut_format.h"
#include "format/cut_image.h"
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
    if (fileSize < CUT_HEADER_SIZE || !parseCutHeader(file, &header)) {
        return FLT_ERR_FORMAT;
    }
    auto* line = static_cast<uint8_t*>(calloc(header.width, 1));
    if (line == nullptr) {
        return FLT_ERR_NO_MEMORY;
    }
    int32_t status = FLT_OK;
    size_t offset = CUT_HEADER_SIZE;
    for (uint32_t row = 0; row < header.height; ++row) {
        if (fileSize - offset < CUT_LENGTH_SIZE) {
            status = FLT_ERR_BAD_ROW;
            break;
        }
        const uint16_t length = readWord16(file + offset);
        offset += CUT_LENGTH_SIZE;
        if (length == 0 || fileSize - offset < length ||
            !unpackRow(length, file + offset, line, header.width)) {
            status = FLT_ERR_BAD_ROW;
            break;
        }
        offset += length;
        if (pixels != nullptr) {
            memcpy(pixels + static_cast<size_t>(row) * header.width, line, header.width);
        }
        *rows = row + 1;
    }
    free(line);
    return status;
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
    const uint16_t bufferSize = packedBufferSize(width);
    // Every record at its longest; more than the module's memory for the
    // largest sizes, which is no memory either.
    const uint64_t capacity = CUT_HEADER_SIZE + static_cast<uint64_t>(height) *
                                                    (CUT_LENGTH_SIZE + maxPackedLength(width));
    if (capacity > SIZE_MAX) {
        return FLT_ERR_NO_MEMORY;
    }
    auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity)));
    auto* packed = static_cast<uint8_t*>(malloc(bufferSize));
    if (out == nullptr || packed == nullptr) {
        free(out);
        free(packed);
        return FLT_ERR_NO_MEMORY;
    }
    writeCutHeader(out, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    size_t offset = CUT_HEADER_SIZE;
    int32_t status = FLT_OK;
    for (uint32_t row = 0; row < height; ++row) {
        uint16_t length = 0;
        status =
            packRow(width, pixels + static_cast<size_t>(row) * width, packed, bufferSize, &length);
        if (status != FLT_OK) {
            status = FLT_ERR_FORMAT;
            break;
        }
        length = singleByteEndingLength(length, packed, static_cast<uint16_t>(width));
        writeWord16(out + offset, length);
        memcpy(out + offset + CUT_LENGTH_SIZE, packed, length);
        offset += CUT_LENGTH_SIZE + length;
    }
    free(packed);
    if (status != FLT_OK) {
        free(out);
        return status;
    }
    *file = out;
    *fileSize = static_cast<uint32_t>(offset);
    return FLT_OK;
}
