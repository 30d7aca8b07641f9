// SPDX-License-Identifier: MIT
#include "check.h"

#include "format/core_text.h"
#include "input_file.h"
#include "output_file.h"
#include "palette_path.h"
#include "text_output.h"

#include "cutflt/status.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Checks CUT images together with their palette files and reports the outcome as text lines or
// JSON objects. checkFiles takes the paths in turn: readCutFile streams a file through the core's
// checkCutFile into a CutReading, paletteFor supplies the palette, and a fault in either fails the
// file. FileSource adapts a stdio stream to the checker's read callback, and RowFault holds a
// row's fault until it becomes text. rowsJson and paletteJson build the nested JSON objects, with
// null where a value does not apply.
struct FileSource {
    FILE* file;
    static size_t read(void* context, uint8_t* buffer, size_t count) {
        return fread(buffer, 1, count, static_cast<FileSource*>(context)->file);
    }
};

// Raw values noted while the check runs; the text also needs the header's width, which readCutFile
// takes from the reading afterwards.
struct RowFault {
    uint32_t row;
    uint64_t offset;
    CutFault fault;
};

} // namespace

// A given palette serves every file of the run; otherwise each image's own is inspected.
CompanionPalette paletteFor(const std::string& file, const CheckOptions& options) {
    if (options.palette == nullptr) {
        return inspectCompanionPalette(file);
    }
    return givenPalette(*options.palette);
}

namespace {

// These strings are output values of the JSON "state" key, so renaming one can break its readers.
const char* companionStateName(const CompanionPalette& companion) {
    switch (companion.state) {
    case CompanionState::tooLong:
        return "too_long";
    case CompanionState::missing:
        return "missing";
    case CompanionState::unreadable:
        return "unreadable";
    case CompanionState::read:
        break;
    }
    return "read";
}

} // namespace

Json orNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// The JSON type is ordered, so keys come out in the order assigned here.
Json paletteJson(const CompanionPalette& companion) {
    const PaletteFile& file = companion.file;
    Json palette;
    palette["expected"] = orNull(companion.expectedPath);
    palette["path"] = orNull(file.path);
    palette["state"] = companionStateName(companion);
    palette["error"] = orNull(file.openError);
    palette["format"] =
        companion.state == CompanionState::read ? Json(paletteFormatName(file.format)) : Json();
    palette["bytes"] = companion.state == CompanionState::read ? Json(file.size) : Json();
    palette["colours"] = companion.state == CompanionState::read ? Json(file.colours) : Json();
    // These two depend on the format alone, not on the state as the three above do.
    palette["limit"] = file.format == PaletteFormat::cut ? Json(file.limit) : Json();
    palette["within_limit"] = file.format == PaletteFormat::cut ? Json(file.withinLimit) : Json();
    palette["scaled_on_decode"] = scalesColours(file);
    palette["filter_uses_it"] = filterUsesFile(companion);
    palette["fault"] = orNull(paletteFault(companion));
    return palette;
}

Json rowsJson(const CutReading& reading) {
    const CutFileCheck& cut = reading.cut;
    Json rows;
    rows["fault"] = cut.fault == CUT_FAULT_NONE ? Json() : Json(cutFaultPlace(cut));
    // A header fault belongs to no row, so it gives null here while "fault" and "fault_offset" are
    // still filled.
    rows["fault_row"] =
        cut.fault == CUT_FAULT_NONE || isHeaderFault(cut.fault) ? Json() : Json(cut.faultRow);
    rows["fault_offset"] = cut.fault == CUT_FAULT_NONE ? Json() : Json(cut.faultOffset);
    rows["good_rows_before_fault"] = cut.goodRowsBefore;
    rows["row_faults"] = cut.rowFaults;
    rows["short_rows"] = cut.shortRows;
    rows["single_byte_endings"] = cut.singleEndings;
    rows["double_zero_endings"] = cut.doubleEndings;
    rows["image_end"] = cut.imageEnd;
    rows["trailing_bytes"] = cut.trailingBytes;
    return rows;
}

void printJson(const Json& object) {
    // Paths may hold bytes that are not UTF-8, on which the default strict handler would throw;
    // with replace, a byte such as 0xFF is written as U+FFFD. An indent of -1 keeps the object on
    // one line.
    printLine(object.dump(-1, ' ', false, Json::error_handler_t::replace));
    flushOutput();
}

bool readCutFile(const std::string& path, CutReading& reading) {
    reading = CutReading{};
    const std::string found = findForReading(path);
    const std::string name = found.empty() ? path : found;
    std::string openError;
    const int fd = openInputFile(name, openError);
    if (fd < 0) {
        reading.openError = openError;
        return false;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        reading.openError = "cannot open: " + systemMessage(errno);
        // Without a stream nothing else owns the descriptor; once fdopen succeeds, fclose closes
        // it. The message is made first because close may change errno.
        close(fd);
        return false;
    }
    FileSource source{file};
    // A packed row's length is a 16-bit word, so 65535 bytes hold the longest one.
    std::vector<uint8_t> record(0xFFFF);
    std::vector<RowFault> faults;
    // The callback captures nothing and reaches the vector through its context pointer, so faults
    // must outlive the checkCutFile call.
    CutRowFaultReport report{
        &faults, [](void* context, uint32_t row, uint64_t offset, const RowCheck& check) {
            static_cast<std::vector<RowFault>*>(context)->push_back({row, offset, check.fault});
        }};
    checkCutFile({&source, FileSource::read}, record.data(), &reading.cut, report);
    for (const RowFault& fault : faults) {
        reading.rowFaults.push_back(coreText([&](char* out, size_t capacity) {
            return cutRowFaultText(fault.row, fault.offset, fault.fault, reading.cut.header.width,
                                   out, capacity);
        }));
    }
    // fread returns a short count both at the end of the file and on an error, so only ferror
    // tells a truncated file from a failed read. It has to be asked before fclose ends the stream,
    // and errno saved before fclose can overwrite it.
    const bool readFailed = ferror(file) != 0;
    const int readError = errno;
    fclose(file);
    // The reading keeps what was gathered up to the error, row faults included, though the result
    // is false.
    if (readFailed) {
        reading.openError = "cannot read: " + systemMessage(readError);
        return false;
    }
    return true;
}

std::string cutFaultPlace(const CutFileCheck& cut) {
    return coreText([&](char* out, size_t capacity) { return cutFaultPlace(cut, out, capacity); });
}

std::string paletteFault(const CompanionPalette& companion) {
    const CutPaletteReading palette = paletteReading(companion);
    return coreText(
        [&](char* out, size_t capacity) { return cutPaletteFault(palette, out, capacity); });
}

std::string paletteState(const CompanionPalette& companion) {
    const CutPaletteReading palette = paletteReading(companion);
    return coreText(
        [&](char* out, size_t capacity) { return cutPaletteState(palette, "", out, capacity); });
}

bool checkFiles(const std::vector<std::string>& files, const CheckOptions& options) {
    bool allGood = true;
    for (const std::string& path : files) {
        CutReading reading;
        const bool read = readCutFile(path, reading);
        const CompanionPalette companion = paletteFor(path, options);
        // An unreadable file counts as faulty through its openError, so it also makes the overall
        // result false.
        const std::string cutFault = read ? cutFaultPlace(reading.cut) : reading.openError;
        const std::string palette = paletteFault(companion);
        // The image's fault hides the palette's: with a damaged row 12 and a missing palette,
        // "fault" names the row, and the palette's fault shows only in the "palette" object or the
        // verbose line below.
        const std::string fault = !cutFault.empty() ? cutFault : palette;
        if (!fault.empty()) {
            allGood = false;
        }
        if (options.json) {
            Json object;
            object["format_version"] = JSON_FORMAT_VERSION;
            object["file"] = path;
            object["ok"] = fault.empty();
            object["fault"] = orNull(fault);
            object["error"] = orNull(reading.openError);
            object["width"] =
                read && !isHeaderFault(reading.cut.fault) ? Json(reading.cut.header.width) : Json();
            object["height"] = read && !isHeaderFault(reading.cut.fault)
                                   ? Json(reading.cut.header.height)
                                   : Json();
            object["rows"] = read ? rowsJson(reading) : Json();
            // Filled even when "rows" is null, if a read error came after some faulty rows.
            object["row_fault_list"] = reading.rowFaults;
            object["palette"] = paletteJson(companion);
            printJson(object);
            continue;
        }
        if (options.verbosity == Verbosity::verbose) {
            for (const std::string& line : reading.rowFaults) {
                printLine(printable(path + ": " + line));
            }
            // Printed only when both have faults, since the image's fault then takes the place of
            // the palette's.
            if (!cutFault.empty() && !palette.empty()) {
                printLine(printable(path + ": " + palette));
            }
        }
        if (!read) {
            // Printed even when quiet, as are faulty files; quiet leaves out only the lines of
            // good ones.
            printLine(printable(path + ": " + reading.openError));
        } else if (!fault.empty() || options.verbosity != Verbosity::quiet) {
            const CutPaletteReading companionReading = paletteReading(companion);
            const std::string line = coreText([&](char* out, size_t capacity) {
                return cutCheckLine(reading.cut, companionReading, out, capacity);
            });
            printLine(printable(path + ": " + line));
        }
        flushOutput();
    }
    return allGood;
}
