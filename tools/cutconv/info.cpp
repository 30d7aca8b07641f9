// SPDX-License-Identifier: MIT
#include "info.h"

#include "input_file.h"
#include "output_file.h"
#include "palette_source.h"
#include "qzcore.h"
#include "text_output.h"

#include "cutflt/status.h"

namespace {

// info --json of one file: the filter's verdict, the rows and the palette.
// False when the filter refuses the file or a row does not unpack.
bool infoJson(const Filter& filter, const std::string& file, const CheckOptions& options) {
    const ProbeResult probe = probeFile(filter, file.c_str());
    CutReading reading;
    // Unlike the text output, this reads the rows of any file that could be opened, so a file the
    // filter refuses still gets a rows entry.
    const bool read = probe.opened && readCutFile(file, reading);
    Json object;
    object["format_version"] = JSON_FORMAT_VERSION;
    object["file"] = file;
    object["opened"] = probe.opened;
    Json verdict;
    verdict["accepted"] = probe.opened && probe.status == FLT_OK;
    verdict["status"] = probe.opened ? Json(probe.status) : Json();
    verdict["text"] = probe.opened ? Json(fltStatusText(probe.status)) : Json();
    verdict["checked"] = "record lengths only";
    object["filter"] = verdict;
    const bool accepted = probe.opened && probe.status == FLT_OK;
    // Width and height have three sources in turn: the filter's own figures when it accepts the
    // file, the header's when only that could be read, and otherwise an empty value. The bit depth
    // and byte count have no header fallback.
    object["width"] = accepted           ? Json(probe.info.width)
                      : probe.headerRead ? Json(probe.headerWidth)
                                         : Json();
    object["height"] = accepted           ? Json(probe.info.height)
                       : probe.headerRead ? Json(probe.headerHeight)
                                          : Json();
    object["bits_per_pixel"] = accepted ? Json(probe.info.bitsPerPixel) : Json();
    object["image_bytes"] = accepted ? Json(probe.info.imageBytes) : Json();
    object["rows"] = read ? rowsJson(reading) : Json();
    object["palette"] = paletteJson(paletteFor(file, options));
    printJson(object);
    // The object is printed before this, so a file that is accepted but has a faulty row gives its
    // full object and still counts as failed.
    return accepted && read && reading.cut.fault == CUT_FAULT_NONE;
}

} // namespace

// A failure only turns allAccepted false and the loop goes on, so one bad file never hides the
// results of those after it. An empty list returns true. In text mode a failed file shows up
// twice: in the lines printed for it and through reporter.error.
bool infoFiles(const Filter& filter, Reporter& reporter, const std::vector<std::string>& files,
               const CheckOptions& options) {
    bool allAccepted = true;
    for (const std::string& file : files) {
        if (options.json) {
            // infoJson stands on the left because && stops at a false left side: the other way
            // round, the files after the first failure would print no object.
            allAccepted = infoJson(filter, file, options) && allAccepted;
            continue;
        }
        const ProbeResult probe = probeFile(filter, file.c_str());
        printLine(printable(file));
        if (!probe.opened) {
            printLine("  filter:   cannot open it");
            reporter.error(file, openFailureReason(file, kernelTakeFileError()));
            allAccepted = false;
            continue;
        }
        if (probe.status == FLT_OK) {
            printLine("  image:    " + std::to_string(probe.info.width) + " x " +
                      std::to_string(probe.info.height) + ", " +
                      std::to_string(probe.info.bitsPerPixel) + " bits per pixel (" +
                      std::to_string(probe.info.imageBytes) + " bytes unpacked)");
        } else if (probe.headerRead) {
            printLine("  image:    header says " + std::to_string(probe.headerWidth) + " x " +
                      std::to_string(probe.headerHeight));
        } else {
            printLine("  image:    no header");
        }

        // A palette given by option replaces the search for the file's own companion, so the
        // companion is then not looked at.
        const CompanionPalette companion = options.palette != nullptr
                                               ? givenPalette(*options.palette)
                                               : inspectCompanionPalette(file);
        const std::string palettePath =
            options.palette ? "--palette " + options.palette->path : companion.expectedPath;
        printLine("  palette:  " + (palettePath.empty() ? "-" : printable(palettePath)) + " (" +
                  printable(paletteState(companion)) + ")");
        CutReading reading;
        // The tests run left to right: a refused file is not read at all, and reading keeps its
        // initial state. rowsGood is therefore also false for a refused file, which is why the
        // code below tests the status first.
        const bool rowsGood = probe.status == FLT_OK && readCutFile(file, reading) &&
                              reading.cut.fault == CUT_FAULT_NONE;
        if (probe.status == FLT_OK) {
            printLine("  filter:   accepts it (its test reads the record lengths only)");
            if (rowsGood) {
                printLine("  rows:     all " + std::to_string(reading.cut.goodRowsBefore) +
                          " unpack; closed by the single byte " +
                          std::to_string(reading.cut.singleEndings) + ", by 00 00 " +
                          std::to_string(reading.cut.doubleEndings));
            } else if (!reading.openError.empty()) {
                printLine("  rows:     not read: " + reading.openError);
            } else {
                printLine("  rows:     " + cutFaultPlace(reading.cut) + "; decode stops there");
            }
        } else {
            printLine("  filter:   refuses it: " + statusText(probe.status));
            allAccepted = false;
        }
        // Flushing here puts the lines printed for this file ahead of the message that may follow
        // from the reporter.
        flushOutput();
        if (probe.status != FLT_OK) {
            reporter.error(file, "refused by the filter: " + statusText(probe.status));
        } else if (!rowsGood) {
            reporter.error(file, "accepted by the filter's test, but " +
                                     (reading.openError.empty() ? cutFaultPlace(reading.cut)
                                                                : reading.openError));
            // A refused file was already counted at its "refuses it" line, so only the accepted
            // file with bad rows needs this.
            allAccepted = false;
        }
    }
    return allAccepted;
}
