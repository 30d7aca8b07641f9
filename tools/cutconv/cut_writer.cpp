// SPDX-License-Identifier: MIT
#include "cut_writer.h"

#include "input_file.h"
#include "output_file.h"

#include "format/cut_image.h"

#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace {

bool writeAt(int fd, const uint8_t* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t put =
            pwrite(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

class RowCompare : public RowSink {
  public:
    RowCompare(const std::vector<std::vector<uint8_t>>& rows, uint32_t width)
        : rows_(rows), width_(width) {}
    bool begin(FltPaletteHandle, std::string&) override { return true; }
    bool row(const uint8_t* line, std::string& error) override {
        if (row_ >= rows_.size() || rows_[row_].size() < width_ ||
            memcmp(line, rows_[row_].data(), width_) != 0) {
            error = "row " + std::to_string(row_) + " does not read back as written";
            return false;
        }
        ++row_;
        return true;
    }

  private:
    const std::vector<std::vector<uint8_t>>& rows_;
    uint32_t width_;
    uint32_t row_ = 0;
};

} // namespace

bool closeRowsWithSingleByte(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "cannot rewrite the rows: " + systemMessage(errno);
        return false;
    }
    errno = 0;
    // The file the filter wrote, read whole and rewritten in memory by the
    // format core, then written back over itself: it only gets shorter.
    const int64_t size = fileSize(fd);
    std::unique_ptr<uint8_t[]> file(size >= 0 ? new (std::nothrow) uint8_t[size + 1] : nullptr);
    bool ok = file != nullptr && readAt(fd, file.get(), static_cast<size_t>(size), 0) == size;
    const bool noMemory = size >= 0 && file == nullptr;
    size_t rewritten = 0;
    if (ok) {
        rewritten = closeCutRowsWithSingleByte(file.get(), static_cast<size_t>(size));
        ok = rewritten != 0 && writeAt(fd, file.get(), rewritten, 0) &&
             ftruncate(fd, static_cast<off_t>(rewritten)) == 0;
    }
    const int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        error = "cannot rewrite the rows: " + (noMemory          ? std::string("out of memory")
                                               : savedErrno != 0 ? systemMessage(savedErrno)
                                                                 : std::string("malformed file"));
    }
    return ok;
}

bool provePixels(const Filter& filter, const std::string& path,
                 const std::vector<std::vector<uint8_t>>& rows, uint32_t width,
                 std::string& error) {
    RowCompare compare(rows, width);
    const LoadResult load =
        loadFile(filter, path.c_str(), width, static_cast<uint32_t>(rows.size()), compare);
    if (load.palette) {
        deletePalette(load.palette);
    }
    if (!load.sinkError.empty() || !load.inputError.empty()) {
        error = "the written file does not read back: " + load.sinkError + load.inputError;
        return false;
    }
    if (load.status != FLT_OK) {
        error = "the written file does not read back: " + statusText(load.status);
        return false;
    }
    return true;
}
