// SPDX-License-Identifier: MIT
#include "cut_desktop.h"

#include "filter/platform.h"
#include "format/cut_image.h"
#include "platform/posix/host_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every record is a length word and at least its closing byte.
constexpr size_t SMALLEST_RECORD = CUT_LENGTH_SIZE + 1;

// Far more than a palette file holds (2048 bytes); the rest is not read.
constexpr size_t PALETTE_READ_LIMIT = 8192;

std::string systemText(int code) {
    return hostErrorText(code);
}

// Loops because write may take fewer bytes than asked for. A call interrupted by a signal is
// repeated, while a result of 0 counts as failure, so the loop cannot spin without progress.
bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Keeps the trailing slash, so that folder + name gives the path back: "a/b.cut" yields "a/", and
// a bare "b.cut" yields an empty string.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

uint64_t cutReadLimit(const CutHeader& header) {
    return maxCutFileSize(header.width, header.height);
}

bool readCutFileAt(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    const HostFile file = openHostFile(path.c_str());
    if (file.status != HOST_FILE_OPEN) {
        error = path + (file.errorCode != 0                  ? ": " + systemText(file.errorCode)
                        : file.status == HOST_FILE_DIRECTORY ? ": is a folder"
                                                             : ": is not a regular file");
        return false;
    }
    // Two reads, because the limit of the second depends on the width and height found by the
    // first. When the header is not usable the limit stays at CUT_HEADER_SIZE and the call still
    // succeeds; judging the format is left to decodeCutPicture.
    bool ok = readHostFileStart(file.fd, CUT_HEADER_SIZE, bytes);
    if (ok) {
        CutHeader header{};
        uint64_t limit = CUT_HEADER_SIZE;
        if (readCutImageHeader(bytes.data(), bytes.size(), &header)) {
            limit = cutReadLimit(header);
        }
        ok = readHostFileStart(file.fd, static_cast<size_t>(file.size < limit ? file.size : limit),
                               bytes);
    }
    // The message is built before close, which may overwrite errno.
    if (!ok) {
        error = path + ": " + systemText(errno);
    }
    close(file.fd);
    return ok;
}

bool decodeCutPicture(const uint8_t* file, size_t size, CutPicture& picture, std::string& error) {
    picture = CutPicture{};
    CutHeader header{};
    if (!readCutImageHeader(file, size, &header)) {
        // Run without a pixel buffer, only to learn which fault to name in the message.
        const CutDecodeResult result = decodeCutImage(file, size, nullptr, 0, 0);
        error = std::string("not a CUT image: ") + cutFaultText(result.fault);
        return false;
    }
    // Needs size to be at least CUT_HEADER_SIZE, or the subtraction would wrap; the header check
    // above has to come first. With records of at least 3 bytes, 7 bytes after the header hold at
    // most 2 rows, so a claimed height of 1000 allocates 2 rows.
    const size_t rowsHeld = (size - CUT_HEADER_SIZE) / SMALLEST_RECORD;
    const size_t rows = header.height < rowsHeld ? header.height : rowsHeld;
    picture.pixels.resize(rows * header.width);
    const CutDecodeResult result =
        decodeCutImage(file, size, picture.pixels.data(), header.width, picture.pixels.size());
    if (result.end != CUT_DECODE_COMPLETE) {
        // A buffer full before the last row: the bytes ran out for the rest.
        const CutFault fault =
            result.end == CUT_DECODE_STOPPED ? CUT_FAULT_SHORT_LENGTH : result.fault;
        const uint64_t offset = result.end == CUT_DECODE_STOPPED ? size : result.faultOffset;
        // result.rows counts the rows finished, so the failing one is the next, counted from 1:
        // after 4 good rows the message says row 5.
        error = "row " + std::to_string(result.rows + 1) + " of " + std::to_string(header.height) +
                ": " + cutFaultText(fault) + " at byte " + std::to_string(offset);
        // Drops the rows already unpacked, so that a failed call leaves an empty picture.
        picture = CutPicture{};
        return false;
    }
    picture.width = header.width;
    picture.height = header.height;
    return true;
}

bool looksLikeCut(const uint8_t* bytes, size_t size) {
    CutHeader header{};
    if (!readCutImageHeader(bytes, size, &header)) {
        return false;
    }
    std::vector<uint8_t> line(header.width);
    // The sink returns false on its first call, which stops the decoder there. One line of memory
    // is therefore enough, whatever height the header states.
    const CutRowSink firstRowOnly{nullptr,
                                  [](void*, uint32_t, const uint8_t*, uint16_t) { return false; }};
    return decodeCutRows(bytes, size, line.data(), firstRowOnly).rows >= 1;
}

void greyColours(PaletteColor colors[PAL_ENTRY_COUNT]) {
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const auto level = static_cast<uint8_t>(i);
        colors[i] = {level, level, level};
    }
}

// An empty result is the refusal that coloursBeside and writePaletteBeside test for.
std::string palettePathFor(const std::string& imagePath) {
    char palettePath[PAL_PATH_SIZE];
    if (!paletteFileName(imagePath.c_str(), palettePath, isLeadByte)) {
        return {};
    }
    return palettePath;
}

std::string findCaseVariant(const std::string& path) {
    struct stat status {};
    // An exact name wins without a folder scan. lstat does not follow links, so a dangling
    // symbolic link counts as present and is left for the later open to refuse.
    if (lstat(path.c_str(), &status) == 0) {
        return path;
    }
    // Only a missing name is worth a search; after any other error, such as a denied folder, the
    // result is empty.
    if (errno != ENOENT) {
        return {};
    }
    const std::string folder = folderOf(path);
    const std::string name = path.substr(folder.size());
    // A path without a slash is searched for in the current folder, yet the result is still built
    // from the empty folder, so it gets no "./" in front.
    DIR* stream = opendir(folder.empty() ? "." : folder.c_str());
    if (stream == nullptr) {
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        if (equalIgnoringAsciiCase(entry->d_name, name.c_str())) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    // Collected only once names is complete: a vector that grows moves its strings, which can
    // invalidate pointers taken earlier. Both vectors keep the same order, so the chosen index
    // fits names too.
    std::vector<const char*> pointers;
    for (const std::string& each : names) {
        pointers.push_back(each.c_str());
    }
    const int chosen = chooseCaseVariant(name.c_str(), pointers.data(), pointers.size());
    return chosen < 0 ? std::string() : folder + names[static_cast<size_t>(chosen)];
}

CutColours coloursBeside(const std::string& imagePath) {
    CutColours colours;
    // Grey is filled in first, so each early return below hands back a full set of colours and
    // only has to say why in note.
    greyColours(colours.colors);
    const std::string grey = "grey (index i as level i): ";
    if (imagePath.empty()) {
        colours.note = grey + "the file's name is not known, so neither is its palette file";
        return colours;
    }
    const std::string expected = palettePathFor(imagePath);
    if (expected.empty()) {
        colours.note = grey + "the palette path would be too long for the filter";
        return colours;
    }
    // Set before the search, so that the host can show which file was looked for; a found variant
    // replaces it below.
    colours.palettePath = expected;
    const std::string found = findCaseVariant(expected);
    if (found.empty()) {
        colours.note = grey + "no palette file " + expected;
        return colours;
    }
    colours.palettePath = found;
    // Never waits: a FIFO or a device named like the palette is refused.
    const HostFile file = openHostFile(found.c_str());
    if (file.status != HOST_FILE_OPEN) {
        colours.note = grey + found +
                       (file.errorCode != 0 ? " cannot be read: " + systemText(file.errorCode)
                                            : " is not a regular file");
        return colours;
    }
    std::vector<uint8_t> bytes;
    const bool read = readHostFileStart(file.fd, PALETTE_READ_LIMIT, bytes);
    // Saved at once, because close may change errno before the message is built.
    const int readError = errno;
    close(file.fd);
    if (!read) {
        colours.note = grey + found + " cannot be read: " + systemText(readError);
        return colours;
    }
    // Has to come before the calls below: paletteLimit gets no size and relies on the bytes having
    // been recognised as a palette file.
    if (paletteFileKind(bytes.data(), bytes.size()) != PAL_KIND_CUT) {
        colours.note = grey + found + " is not a CUT palette file";
        return colours;
    }
    PaletteColor colors[PAL_ENTRY_COUNT];
    const int held = readPaletteColors(bytes.data(), bytes.size(), colors);
    // 255 means the levels already use the full range and are copied as they are. Any other value
    // is the old maximum to scale from; 63, for example, also adds "(scaled up from 0..63)" to the
    // note.
    const uint16_t from = paletteScaleFrom(paletteLimit(bytes.data()), colors);
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const PaletteColor c = colors[i];
        colours.colors[i] = from == 255 ? c
                                        : PaletteColor{scalePaletteLevel(c.red, from),
                                                       scalePaletteLevel(c.green, from),
                                                       scalePaletteLevel(c.blue, from)};
    }
    colours.fromFile = true;
    colours.note = "colours from " + found;
    if (held < PAL_ENTRY_COUNT) {
        colours.note += " (it holds " + std::to_string(held) + " of 256; the rest are black)";
    }
    if (from != 255) {
        colours.note += " (scaled up from 0.." + std::to_string(from) + ")";
    }
    return colours;
}

bool encodeCutPicture(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                      std::vector<uint8_t>& file, std::string& error) {
    if (!isSavableSize(width, height)) {
        error = "a CUT image cannot be " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    // Allocated for the longest file this size can give, then cut down to the encoded length. If
    // encoding fails, file keeps this size and its contents mean nothing.
    file.resize(static_cast<size_t>(maxCutFileSize(width, height)) + 1);
    const CutEncodeResult result =
        encodeCutImage(pixels, stride, width, height, CUT_CLOSE_SINGLE, file.data(), file.size());
    if (result.status != CUT_ENCODE_OK) {
        error = "the image cannot be encoded";
        return false;
    }
    file.resize(static_cast<size_t>(result.size));
    return true;
}

bool writeFileReplacing(const std::string& path, const uint8_t* bytes, size_t size,
                        std::string& error) {
    struct stat status {};
    // The rename below would replace whatever has this name, so folders, devices and symbolic
    // links are refused, even a link to a regular file.
    if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        error = path + " exists and is not a regular file";
        return false;
    }
    std::string temporary;
    int fd = -1;
    // O_EXCL never opens a file that is already there, so a leftover temporary is skipped by
    // trying the next number: process 1234 tries x.tmp-1234-0, then x.tmp-1234-1. Any other error
    // ends the loop at once, with errno intact for the message.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error = "cannot write " + path + ": " + systemText(errno);
        return false;
    }
    const bool written = writeAll(fd, bytes, size);
    const int writeError = errno;
    // close comes first in the condition, so the descriptor is released even when writing failed.
    // Its own failure counts too, since some file systems report a write error only then; the
    // message uses the errno of whichever step failed first.
    if (close(fd) != 0 || !written) {
        error = "cannot write " + path + ": " + systemText(written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    // The target is touched only here, once the new bytes are written and closed; until then a
    // failure costs just the temporary.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + systemText(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writePaletteBeside(const std::string& imagePath, const PaletteColor colors[PAL_ENTRY_COUNT],
                        std::string& palettePath, std::string& error) {
    palettePath = palettePathFor(imagePath);
    if (palettePath.empty()) {
        error = "the palette path of " + imagePath + " would be too long";
        return false;
    }
    // Compared without regard to case, because on a file system that ignores case the rename would
    // put the palette in place of the image.
    if (equalIgnoringAsciiCase(palettePath.c_str(), imagePath.c_str())) {
        error = imagePath + " is named as its own palette file";
        return false;
    }
    uint8_t bytes[PAL_FILE_SIZE];
    writePaletteFileBytes(colors, bytes);
    return writeFileReplacing(palettePath, bytes, sizeof bytes, error);
}
