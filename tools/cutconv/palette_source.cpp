// SPDX-License-Identifier: MIT
#include "palette_source.h"

#include "format/core_text.h"
#include "input_file.h"
#include "output_file.h"
#include "palette_path.h"
#include "platform/posix/host_file.h"

#include "qzcore.h"

#include <errno.h>

namespace {

// Far more than any palette file holds; what lies beyond is not read.
constexpr size_t READ_LIMIT = 1 << 20;

// An input's open failure as a palette file's: "cannot be read: why".
std::string readError(const std::string& openError) {
    // Keeps the reason from the first ": " on: "x.PAL: is a directory" becomes "cannot be read: is
    // a directory". A message without that separator passes through whole.
    const size_t colon = openError.find(": ");
    return colon == std::string::npos ? openError : "cannot be read" + openError.substr(colon);
}

// Reads the open file fd from its start, up to READ_LIMIT bytes.
bool readWholeFrom(int fd, std::vector<uint8_t>& bytes, uint64_t& size, std::string& error) {
    const HostFile file = examineHostFile(fd);
    if (file.status != HOST_FILE_OPEN) {
        error = hostFileProblem(file, "cannot be read: ");
        return false;
    }
    // The size is the whole file's even when less is read: a file of 3 MiB reports 3145728 bytes
    // while at most 1048576 reach bytes.
    size = file.size;
    if (!readHostFileStart(fd, size < READ_LIMIT ? static_cast<size_t>(size) : READ_LIMIT, bytes)) {
        error = "cannot be read: " + systemMessage(errno);
        return false;
    }
    return true;
}

// Both none and unknown become PAL_KIND_UNKNOWN, so a caller that must tell them apart tests for
// none first, as paletteFormatName and paletteReading do.
PaletteFileKind kindOf(PaletteFormat format) {
    switch (format) {
    case PaletteFormat::cut:
        return PAL_KIND_CUT;
    case PaletteFormat::jasc:
        return PAL_KIND_JASC;
    case PaletteFormat::riff:
        return PAL_KIND_RIFF;
    case PaletteFormat::none:
    case PaletteFormat::unknown:
        break;
    }
    return PAL_KIND_UNKNOWN;
}

// Never gives none: once bytes were read, an unrecognised kind is unknown, and none stays the mark
// of a file that was not read.
PaletteFormat formatOf(PaletteFileKind kind) {
    switch (kind) {
    case PAL_KIND_CUT:
        return PaletteFormat::cut;
    case PAL_KIND_JASC:
        return PaletteFormat::jasc;
    case PAL_KIND_RIFF:
        return PaletteFormat::riff;
    case PAL_KIND_UNKNOWN:
        break;
    }
    return PaletteFormat::unknown;
}

// filterDefault counts as the kernel's default here, so noPaletteName gives both the same name.
// planColours replaces it by the palette really used before it asks.
CutFallbackPalette fallbackOf(NoPalette choice) {
    switch (choice) {
    case NoPalette::kernelDefault:
    case NoPalette::filterDefault:
        return CUT_FALLBACK_KERNEL_DEFAULT;
    case NoPalette::grey:
        return CUT_FALLBACK_GREY;
    case NoPalette::mono:
        break;
    }
    return CUT_FALLBACK_MONO;
}

PaletteEntry entryOf(PaletteColor color) {
    return {color.red, color.green, color.blue, 0};
}

// Does not resolve filterDefault: whatever is neither kernelDefault nor mono gets the grey ramp,
// so the choice has to be settled before the call.
void fixedPalette(NoPalette choice, std::array<PaletteEntry, 256>& out) {
    if (choice == NoPalette::kernelDefault) {
        const FltPaletteHandle palette = krnDefaultPalette(DEFAULT_PALETTE_BITS);
        // Cleared first, so that the colours are black when the kernel gives no palette.
        out = {};
        if (palette) {
            getPaletteEntries(palette, 0, 256, out.data());
            deletePalette(palette);
        }
    } else {
        for (int i = 0; i < 256; ++i) {
            // For mono, index 0 gives 0 and index 1 gives 255; for grey, index 128 gives 128.
            const auto level =
                static_cast<uint8_t>(choice == NoPalette::mono ? (i == 0 ? 0 : 255) : i);
            out[static_cast<size_t>(i)] = {level, level, level, 0};
        }
    }
    for (PaletteEntry& entry : out) {
        entry.flags = 0;
    }
}

} // namespace

const char* paletteFormatName(PaletteFormat format) {
    return format == PaletteFormat::none ? "none" : paletteKindName(kindOf(format));
}

const char* noPaletteName(NoPalette choice) {
    return cutFallbackName(fallbackOf(choice));
}

// Only format none makes the state unreadable; a file whose bytes match no known format was still
// read. Both paths are the name read, until the overload for a companion puts in the one the
// filter derived.
CutPaletteReading paletteReading(const PaletteFile& file) {
    CutPaletteReading reading{};
    reading.state = file.format == PaletteFormat::none ? CUT_PALETTE_UNREADABLE : CUT_PALETTE_READ;
    reading.kind = kindOf(file.format);
    reading.given = false;
    reading.withinLimit = file.withinLimit;
    reading.scaled = scalesColours(file);
    reading.limit = file.limit;
    reading.colours = static_cast<uint32_t>(file.colours);
    reading.size = file.size;
    reading.expectedPath = file.path.c_str();
    reading.path = file.path.c_str();
    reading.openError = file.openError.c_str();
    reading.problem = file.problem.c_str();
    return reading;
}

// The state must come from the companion: when the file is missing or its path too long,
// companion.file is still a default one with format none, which the other overload reports as
// unreadable.
CutPaletteReading paletteReading(const CompanionPalette& companion) {
    CutPaletteReading reading = paletteReading(companion.file);
    switch (companion.state) {
    case CompanionState::tooLong:
        reading.state = CUT_PALETTE_TOO_LONG;
        break;
    case CompanionState::missing:
        reading.state = CUT_PALETTE_MISSING;
        break;
    case CompanionState::unreadable:
        reading.state = CUT_PALETTE_UNREADABLE;
        break;
    case CompanionState::read:
        reading.state = CUT_PALETTE_READ;
        break;
    }
    reading.given = companion.given;
    reading.expectedPath = companion.expectedPath.c_str();
    return reading;
}

bool readPaletteAt(const std::string& path, PaletteFile& file) {
    std::string error;
    FileDescriptor fd(openInputFile(path, error));
    if (fd.get() < 0) {
        // Starts afresh, so that nothing of an earlier file in the same object survives a failed
        // open.
        file = PaletteFile{};
        file.path = path;
        file.openError = readError(error);
        return false;
    }
    return readPaletteFrom(fd.get(), path, file);
}

// True means that the bytes were read, not that they form a palette; format and problem tell that.
// On failure format stays none, which is what paletteReading goes by.
bool readPaletteFrom(int fd, const std::string& path, PaletteFile& file) {
    file = PaletteFile{};
    file.path = path;
    std::vector<uint8_t> bytes;
    if (!readWholeFrom(fd, bytes, file.size, file.openError)) {
        return false;
    }
    const PaletteBytesReading reading =
        readPaletteBytes(bytes.data(), bytes.size(), file.colors.data());
    file.format = formatOf(reading.kind);
    file.colours = static_cast<int>(reading.colours);
    file.limit = reading.limit;
    file.withinLimit = reading.withinLimit;
    file.problem = coreText([&](char* out, size_t capacity) {
        return paletteBytesProblem(reading, bytes.size(), out, capacity);
    });
    return true;
}

// JASC and RIFF colours are never scaled, whatever limit says. For a CUT file paletteScaleFrom
// decides from the limit and the colours, and 255 means no scaling.
bool scalesColours(const PaletteFile& file) {
    return file.format == PaletteFormat::cut &&
           paletteScaleFrom(file.limit, file.colors.data()) != 255;
}

// The descriptor is dropped at the start and again after a failed read, so on return file holds
// one exactly when the state is read.
CompanionPalette openCompanionPalette(const std::string& imagePath, FileDescriptor& file) {
    file.reset(-1);
    CompanionPalette companion;
    companion.expectedPath = palettePathFor(imagePath);
    if (companion.expectedPath.empty()) {
        companion.state = CompanionState::tooLong;
        return companion;
    }
    const std::string found = findForReading(companion.expectedPath);
    if (found.empty()) {
        companion.state = CompanionState::missing;
        return companion;
    }
    std::string error;
    file.reset(openInputFile(found, error));
    // A failed open skips readPaletteFrom, so path and openError are still empty and are filled in
    // here. After a failed read openError already holds the reason and is kept.
    if (file.get() < 0 || !readPaletteFrom(file.get(), found, companion.file)) {
        companion.file.path = found;
        if (companion.file.openError.empty()) {
            companion.file.openError = readError(error);
        }
        file.reset(-1);
        companion.state = CompanionState::unreadable;
        return companion;
    }
    companion.state = CompanionState::read;
    return companion;
}

CompanionPalette inspectCompanionPalette(const std::string& imagePath) {
    FileDescriptor file;
    return openCompanionPalette(imagePath, file);
}

// Sets the state to read without a look at the file, so it suits only one that was read
// successfully.
CompanionPalette givenPalette(const PaletteFile& file) {
    CompanionPalette given;
    given.state = CompanionState::read;
    given.expectedPath = file.path;
    given.file = file;
    given.given = true;
    return given;
}

// Both tests count: a JASC file can be in state read too, yet the filter does not take its
// colours.
bool filterUsesFile(const CompanionPalette& companion) {
    return companion.state == CompanionState::read && companion.file.format == PaletteFormat::cut;
}

std::string shortPaletteWarning(const PaletteFile& file) {
    const CutPaletteReading reading = paletteReading(file);
    return coreText(
        [&](char* out, size_t capacity) { return cutShortPaletteWarning(reading, out, capacity); });
}

std::string scalingNote(const PaletteFile& file, bool raw) {
    const CutPaletteReading reading = paletteReading(file);
    return coreText([&](char* out, size_t capacity) {
        return cutPaletteScalingNote(reading, raw, "", out, capacity);
    });
}

// Three cases in order of precedence: the palette the user named, a companion the filter uses,
// then a fallback. The fixed colours are filled in only when useAttached is false; otherwise the
// plan just says how finalColours is to treat the attached palette.
ColourPlan planColours(const PaletteOptions& options, const CompanionPalette& companion) {
    ColourPlan plan;
    if (options.given != nullptr) {
        const PaletteFile& given = *options.given;
        plan.useAttached = false;
        // Here 255 stands for no scaling: a CUT palette scaled from a limit of 63 gives 63, or 255
        // when rawPalette keeps its bytes.
        const uint16_t from = scalesColours(given) && !options.rawPalette ? given.limit : 255;
        for (size_t i = 0; i < 256; ++i) {
            PaletteEntry entry = entryOf(given.colors[i]);
            if (from != 255) {
                entry = {scalePaletteLevel(entry.red, from), scalePaletteLevel(entry.green, from),
                         scalePaletteLevel(entry.blue, from), 0};
            }
            plan.fixed[i] = entry;
        }
        return plan;
    }
    if (filterUsesFile(companion)) {
        const PaletteFile& file = companion.file;
        if (const std::string warning = shortPaletteWarning(file); !warning.empty()) {
            plan.warnings.push_back(warning);
        }
        if (const std::string note = scalingNote(file, options.rawPalette); !note.empty()) {
            plan.warnings.push_back(note);
        }
        // Only noted here; finalColours scales the entries once the filter has attached them.
        if (scalesColours(file) && !options.rawPalette) {
            plan.scaleFrom = file.limit;
        }
        return plan;
    }
    // No usable palette file: the filter attached the kernel's default
    // palette, or none when the file is malformed.
    const CutPaletteReading reading = paletteReading(companion);
    const bool attachesDefault = cutFilterFallback(reading) == CUT_FALLBACK_KERNEL_DEFAULT;
    NoPalette choice = options.noPalette;
    // Settled before the plan and the warning use it, so that both speak of the palette the image
    // really gets.
    if (choice == NoPalette::filterDefault) {
        choice = attachesDefault ? NoPalette::kernelDefault : NoPalette::grey;
    }
    // The attached palette serves only when the filter attaches the kernel's default and that is
    // also the choice. With a malformed file and kernelDefault chosen nothing is attached, so
    // fixedPalette fetches the default itself.
    if (!(attachesDefault && choice == NoPalette::kernelDefault)) {
        plan.useAttached = false;
        fixedPalette(choice, plan.fixed);
    }
    plan.warnings.push_back(coreText([&](char* out, size_t capacity) {
        return cutNoPaletteWarning(reading, fallbackOf(choice), "", out, capacity);
    }));
    return plan;
}

// Completes planColours once the filter has run. A plan with fixed colours ignores attached, null
// or not; the handle is only read here and stays the caller's to delete.
void finalColours(ColourPlan& plan, FltPaletteHandle attached, PaletteEntry out[256]) {
    if (!plan.useAttached) {
        for (size_t i = 0; i < 256; ++i) {
            out[i] = plan.fixed[i];
        }
        return;
    }
    if (!attached) {
        // The file changed between the inspection and the filter's read.
        std::array<PaletteEntry, 256> grey{};
        fixedPalette(NoPalette::grey, grey);
        for (size_t i = 0; i < 256; ++i) {
            out[i] = grey[i];
        }
        plan.warnings.push_back("the filter attached no palette; a greyscale palette was used");
        return;
    }
    // Cleared first, so that entries the attached palette does not supply come out black.
    for (int i = 0; i < 256; ++i) {
        out[i] = {};
    }
    getPaletteEntries(attached, 0, 256, out);
    for (int i = 0; i < 256; ++i) {
        PaletteEntry& entry = out[i];
        entry.flags = 0;
        // planColours lowers scaleFrom only for a companion CUT file the filter uses, so an
        // attached kernel default is not scaled.
        if (plan.scaleFrom != 255) {
            entry = {scalePaletteLevel(entry.red, plan.scaleFrom),
                     scalePaletteLevel(entry.green, plan.scaleFrom),
                     scalePaletteLevel(entry.blue, plan.scaleFrom), 0};
        }
    }
}
