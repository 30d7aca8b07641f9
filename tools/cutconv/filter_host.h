/* SPDX-License-Identifier: MIT */
// The converter's side of the filter's host interface: the library loaded by
// path, the host records filled through cutflt/host.h, the row callback of a
// load and the row-conversion routines of a save.
#pragma once

#include "cutflt/host.h"
#include "filter/platform.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

// fltPalettePath (cutflt/filter.h), which a filter may leave out.
using FltPalettePathFunction = int32_t (*)(const char* imagePath, char* palettePath, uint32_t size);

struct Filter {
    void* library = nullptr;
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    FltPalettePathFunction palettePath = nullptr; // null when the filter does not export it
};

// The filter loaded when --filter is not given: $CUTCONV_FILTER when set, else
// libcutflt.so beside the running executable when it is there (the build
// tree), else the installed filter, found relative to the executable.
std::string defaultFilterPath();

// Loads the library at path and looks up its three entry points and its
// palette path, which names every palette from then on (palettePathFor).
bool openFilter(const std::string& path, Filter& filter, std::string& error);

// A filter status in words (fltStatusText), with its number.
std::string statusText(int32_t status);

struct ProbeResult {
    bool opened = false;       // the kernel could open the file
    int32_t status = 0;        // fltInfo's status once opened
    FileInfoRecord info{};     // filled when status is FLT_OK
    bool headerRead = false;   // the first six bytes, as read by the converter
    uint16_t headerWidth = 0;  //
    uint16_t headerHeight = 0; //
};

// Opens path with the kernel and asks fltInfo about it.
ProbeResult probeFile(const Filter& filter, const char* path);

// Receives a load's rows. begin is called before the first row with the
// palette the filter attached to the bitmap.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual bool begin(FltPaletteHandle palette, std::string& error) = 0;
    virtual bool row(const uint8_t* line, std::string& error) = 0;
};

struct LoadResult {
    int32_t status = 0;         // fltLoad's status
    uint32_t rowsDelivered = 0; // rows the sink accepted
    std::string sinkError;      // set when the sink stopped the load
    std::string inputError;     // set when what the filter delivered was not the file's
    FltPaletteHandle palette{}; // what the filter left in the bitmap
    bool paletteAttached = false;
};

// Loads path, whose header gave width and height, into sink. Rows come in
// order and no more than height; a line shorter than width (the file is not
// the one whose header was read) ends the load before it is read. The caller
// owns the palette left in the result and releases it with deletePalette.
LoadResult loadFile(const Filter& filter, const char* path, uint32_t width, uint32_t height,
                    RowSink& sink);

// Rows of width indices each, row y at first + y * stride.
struct ImageRows {
    const uint8_t* first = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* row(uint32_t y) const { return first + size_t{y} * stride; }
};

// Saves the rows with the palette as path and its palette file; returns
// fltSave's status.
int32_t saveFile(const Filter& filter, const char* path, ImageRows rows,
                 const PaletteEntry palette[256]);
