#include "cut_writer.h"

#include "input_file.h"
#include "output_file.h"

#include "format/cut_check.h"
#include "format/cut_format.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace {

// The whole of count bytes at offset.
bool readWhole(int fd, uint8_t* buffer, size_t count, uint64_t offset) {
    return readAt(fd, buffer, count, static_cast<int64_t>(offset)) == static_cast<long>(count);
}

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
    // Records only ever get shorter, so each is read before anything is
    // written over it.
    uint8_t headerBytes[CUT_HEADER_SIZE];
    CutHeader header{};
    bool ok =
        readWhole(fd, headerBytes, sizeof headerBytes, 0) && parseCutHeader(headerBytes, &header);
    std::vector<uint8_t> record(0xFFFF + CUT_LENGTH_SIZE);
    uint64_t readOffset = CUT_HEADER_SIZE;
    uint64_t writeOffset = CUT_HEADER_SIZE;
    for (uint32_t row = 0; ok && row < header.height; ++row) {
        uint8_t lengthBytes[CUT_LENGTH_SIZE];
        ok = readWhole(fd, lengthBytes, sizeof lengthBytes, readOffset);
        const uint16_t length = ok ? readWord16(lengthBytes) : 0;
        ok = ok && length != 0 &&
             readWhole(fd, record.data() + CUT_LENGTH_SIZE, length, readOffset + CUT_LENGTH_SIZE);
        if (!ok) {
            break;
        }
        const uint16_t single =
            singleByteEndingLength(length, record.data() + CUT_LENGTH_SIZE, header.width);
        writeWord16(record.data(), single);
        ok = writeAt(fd, record.data(), CUT_LENGTH_SIZE + single, writeOffset);
        readOffset += CUT_LENGTH_SIZE + length;
        writeOffset += CUT_LENGTH_SIZE + single;
    }
    if (ok && ftruncate(fd, static_cast<off_t>(writeOffset)) != 0) {
        ok = false;
    }
    const int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
    }
    if (!ok) {
        error = "cannot rewrite the rows: " +
                (savedErrno != 0 ? systemMessage(savedErrno) : std::string("malformed file"));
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
