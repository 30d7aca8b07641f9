// SPDX-License-Identifier: MIT
#include "filter_host.h"

#include "cutflt/status.h"
#include "format/cut_format.h"
#include "output_file.h"
#include "palette_path.h"
#include "qzcore.h"

#include <algorithm>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vector>

// Where the filter is installed, from the directory cutconv is installed in
// (set by the build from the install directories).
#ifndef CUTCONV_FILTER_FROM_BINDIR
#define CUTCONV_FILTER_FROM_BINDIR "libcutflt.so"
#endif

// Finds and loads the filter library, then drives its info, load and save entry points through
// host records and callbacks. openFilter must succeed first, since the other calls go through the
// pointers it stores in Filter. In a load, the filter calls receiveRow, which checks each row
// before it reaches the RowSink; in a save, it takes rows through beginConversion, fetchRow and
// endConversion. Each direction keeps its state in a context on the stack of loadFile or saveFile,
// passed through the filter as an integer, so it is valid only until that call returns.
std::string defaultFilterPath() {
    const char* fromEnvironment = getenv("CUTCONV_FILTER");
    if (fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink adds no terminating NUL, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (length <= 0) {
        // A name without a slash makes dlopen search the system's library directories.
        return "libcutflt.so";
    }
    std::string self(buffer.data(), static_cast<size_t>(length));
    const size_t slash = self.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string(".") : self.substr(0, slash);
    // In the build tree (or a copy of the two side by side) the filter is
    // beside the executable; in an installed tree, wherever the prefix is, it
    // is in the library directory.
    const std::string beside = directory + "/libcutflt.so";
    if (access(beside.c_str(), F_OK) == 0) {
        return beside;
    }
    return directory + "/" CUTCONV_FILTER_FROM_BINDIR;
}

bool openFilter(const std::string& path, Filter& filter, std::string& error) {
    // RTLD_NOW resolves the library's functions here, so a missing one fails the open rather than
    // a later call. RTLD_LOCAL keeps its symbols from being used by libraries loaded afterwards.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        error = std::string("cannot load the filter: ") + (reason ? reason : "unknown error");
        return false;
    }
    filter.library = library;
    filter.info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
    filter.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
    filter.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
    if (!filter.info || !filter.load || !filter.save) {
        error = "not a CUT filter: fltInfo, fltLoad or fltSave is missing";
        dlclose(library);
        // The pointers looked up so far would point into the closed library, so all of them go
        // back to null.
        filter = Filter{};
        return false;
    }
    // Its absence is no error: the null pointer is passed on as it is. The library stays open from
    // here on, since the pointers in filter lead into it.
    filter.palettePath = reinterpret_cast<FltPalettePathFunction>(dlsym(library, "fltPalettePath"));
    usePalettePathOf(filter.palettePath);
    return true;
}

std::string statusText(int32_t status) {
    return std::string(fltStatusText(status)) + " (status " + std::to_string(status) + ")";
}

ProbeResult probeFile(const Filter& filter, const char* path) {
    ProbeResult result;
    const KrnHandle handle = krnFileOpen(path, KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (handle == 0) {
        return result;
    }
    result.opened = true;
    uint8_t header[CUT_HEADER_SIZE];
    // A file shorter than the header leaves headerRead false and the sizes 0, but fltInfo is still
    // asked, so status holds the filter's own verdict.
    if (krnFileRead(handle, header, sizeof header) == static_cast<int32_t>(sizeof header)) {
        result.headerRead = true;
        result.headerWidth = readWord16(header);
        result.headerHeight = readWord16(header + 2);
    }
    FilterInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &result.info;
    result.status = filter.info(&request);
    krnFileClose(handle);
    return result;
}

namespace {

// The converter's own result from the row callback: not FLT_OK and no
// filter status, so the load ends and the sink's message explains why.
constexpr int32_t SINK_STOPPED = 0;

// rowsDelivered is both the count of rows accepted and the index the next row must have. error is
// the sink's message, inputError the one about what the filter delivered.
struct LoadContext {
    RowSink* sink;
    uint32_t width;
    uint32_t height;
    uint32_t rowsDelivered;
    bool begun;
    const uint8_t* checkedLine;
    std::string error;
    std::string inputError;
};

// The filter's line is a kernel block as long as the header it read says;
// one shorter than the header this side read means the two differ.
bool lineHolds(const uint8_t* line, uint32_t width) {
    const uint32_t size = kernelBlockSize(line);
    // A size of 0 passes without a check against the width. With a width of 640, a block of 320
    // bytes is refused, as the sink would read past its end.
    return size == 0 || size >= width;
}

int32_t FLT_CALL receiveRow(uintptr_t callbackContext, BitmapDescriptor* bitmap, uint8_t* line,
                            int32_t rowFlags, uint32_t rowIndex, int32_t rowCount, uintptr_t) {
    auto* load = reinterpret_cast<LoadContext*>(callbackContext);
    // An interrupt stops the load with both messages empty, so the caller has only the status to
    // go by.
    if (interruptRequested()) {
        return SINK_STOPPED;
    }
    // The sink writes rows in order; anything else is the filter's fault.
    if (rowIndex != load->rowsDelivered || rowIndex >= load->height || rowCount != 1 ||
        ((rowFlags & ROW_FLAG_FIRST) != 0) != (rowIndex == 0)) {
        // With a height of 3, index 3 after three rows matches rowsDelivered but lies past the
        // end, so the file is blamed. A repeated or skipped row below the height, several rows at
        // once or a misplaced first-row flag is put down to the filter.
        load->inputError =
            rowIndex >= load->height
                ? "the file changed while it was read (more rows than its header said)"
                : "the filter delivered row " + std::to_string(rowIndex) + " out of order";
        return SINK_STOPPED;
    }
    // The size is looked up only when the address differs from the last one checked, so a filter
    // that reuses one buffer pays for a single lookup.
    if (line != load->checkedLine) {
        if (!lineHolds(line, load->width)) {
            load->inputError = "the file changed while it was read (its header now says a "
                               "narrower image)";
            return SINK_STOPPED;
        }
        load->checkedLine = line;
    }
    if (!load->begun) {
        // Set before the call, so that paletteAttached is true in the result even when the sink
        // refuses in begin.
        load->begun = true;
        if (!load->sink->begin(bitmap->palette, load->error)) {
            return SINK_STOPPED;
        }
    }
    if (!load->sink->row(line, load->error)) {
        return SINK_STOPPED;
    }
    // Counted only once the sink has accepted the row: if it refuses row 5, rowsDelivered stays 5,
    // for rows 0 to 4.
    ++load->rowsDelivered;
    return FLT_OK;
}

} // namespace

LoadResult loadFile(const Filter& filter, const char* path, uint32_t width, uint32_t height,
                    RowSink& sink) {
    LoadContext load{&sink, width, height, 0, false, nullptr, {}, {}};
    BitmapDescriptor bitmap{};
    bitmap.bitsPerPixel = 8;
    FilterLoadRequest request{};
    request.fileName = path;
    request.bitmap = &bitmap;
    request.rowCallback = receiveRow;
    request.callbackContext = reinterpret_cast<uintptr_t>(&load);
    LoadResult result;
    result.status = filter.load(&request);
    result.rowsDelivered = load.rowsDelivered;
    result.sinkError = load.error;
    result.inputError = load.inputError;
    // Copied whatever the status, so a palette attached before a failure still reaches the caller
    // for release.
    result.palette = bitmap.palette;
    result.paletteAttached = load.begun;
    // A header that gave 100 rows and a load that ends well after 80 is caught only here. The
    // status stays FLT_OK, so callers must test inputError as well.
    if (result.status == FLT_OK && load.rowsDelivered != height) {
        result.inputError = "the file changed while it was read (the filter delivered " +
                            std::to_string(load.rowsDelivered) + " of " + std::to_string(height) +
                            " rows)";
    }
    return result;
}

namespace {

// The filter holds a pointer into row from beginConversion on, so the vector must not be resized
// until the save is over.
struct SaveContext {
    ImageRows rows;
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> row;
};

// Takes the SaveContext's address from conversionArgA and stores it as the conversion state, which
// is how fetchRow gets it.
int32_t FLT_CALL beginConversion(BitmapDescriptor*, uintptr_t* conversionState,
                                 int32_t bitsPerPixel, uintptr_t* conversionArgA,
                                 uint8_t** rowBuffer, int32_t, uintptr_t, uintptr_t, uintptr_t*) {
    auto* save = reinterpret_cast<SaveContext*>(*conversionArgA);
    // fetchRow copies palette indices of one byte each without converting them, so no other depth
    // can be served.
    if (bitsPerPixel != 8) {
        return FLT_ERR_BITS_PER_PIXEL;
    }
    save->row.assign(save->width, 0);
    *conversionState = reinterpret_cast<uintptr_t>(save);
    *rowBuffer = save->row.data();
    return FLT_OK;
}

int32_t FLT_CALL fetchRow(BitmapDescriptor*, uintptr_t conversionState, uint8_t* rowBuffer,
                          int32_t rowIndex, int32_t rowCount, uintptr_t, uintptr_t, uintptr_t,
                          uintptr_t) {
    auto* save = reinterpret_cast<SaveContext*>(conversionState);
    // Only the buffer handed out by beginConversion is accepted, since it is known to hold the
    // width bytes copied below. The 0 returned otherwise is not FLT_OK, and an interrupt ends the
    // save the same way.
    if (rowIndex < 0 || static_cast<uint32_t>(rowIndex) >= save->height || rowCount != 1 ||
        rowBuffer != save->row.data() || interruptRequested()) {
        return 0;
    }
    memcpy(rowBuffer, save->rows.row(static_cast<uint32_t>(rowIndex)), save->width);
    return FLT_OK;
}

// Only clears the filter's references; the row buffer belongs to the SaveContext and is freed when
// saveFile returns.
int32_t FLT_CALL endConversion(BitmapDescriptor*, uintptr_t* conversionState, uintptr_t*,
                               uint8_t** rowBuffer, uintptr_t*) {
    *conversionState = 0;
    *rowBuffer = nullptr;
    return FLT_OK;
}

} // namespace

int32_t saveFile(const Filter& filter, const char* path, ImageRows rows,
                 const PaletteEntry palette[256]) {
    const uint32_t width = rows.width;
    const uint32_t height = rows.height;
    LogPalette logPalette{};
    logPalette.version = 0x300;
    logPalette.numEntries = 256;
    for (int i = 0; i < 256; ++i) {
        logPalette.entries[i] = {palette[i].red, palette[i].green, palette[i].blue, 0};
    }
    const FltPaletteHandle handle = createPalette(&logPalette);
    if (!handle) {
        return FLT_ERR_NO_MEMORY;
    }

    // Holds a view of the caller's pixels, not a copy, so they must stay in place until the save
    // returns.
    SaveContext save{rows, width, height, {}};
    BitmapDescriptor bitmap{};
    bitmap.width = width;
    bitmap.height = static_cast<int32_t>(height);
    bitmap.bitsPerPixel = 8;
    bitmap.palette = handle;
    // The request is large and mostly the host's own bytes; keep it off the
    // stack of a worker thread.
    std::vector<FilterSaveRequest> record(1);
    FilterSaveRequest& request = record[0];
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = &bitmap;
    request.conversionArgA = reinterpret_cast<uintptr_t>(&save);
    request.beginRowConversion = beginConversion;
    request.endRowConversion = endConversion;
    request.fetchConvertedRow = fetchRow;
    const int32_t status = filter.save(&request);
    // The palette was created for this save alone and is released whether or not it succeeded.
    deletePalette(handle);
    return status;
}
