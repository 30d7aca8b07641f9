// SPDX-License-Identifier: MIT
#include "cut_writer.h"

#include "input_file.h"
#include "output_file.h"

#include "format/cut_format.h"
#include "format/cut_image.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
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

// Starts writing count bytes of fd from offset to the disk, not waiting for
// them: the fsync that makes the file durable later finds less to do. Advice
// only; the fsync still reports any failure.
void writeBackRange(int fd, uint64_t offset, size_t count) {
#if defined(SYNC_FILE_RANGE_WRITE)
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(count),
                    SYNC_FILE_RANGE_WRITE);
#endif
}

// The rewrite's reads and writes go in blocks of this size, not a record
// at a time.
constexpr size_t REWRITE_BLOCK = size_t{1} << 20;

// Reads a file from its start in blocks, as the format core's byte source.
class BlockReader {
  public:
    explicit BlockReader(int fd) : fd_(fd), buffer_(REWRITE_BLOCK) {}
    static size_t read(void* context, uint8_t* out, size_t count) {
        auto* reader = static_cast<BlockReader*>(context);
        size_t done = 0;
        while (done < count) {
            if (reader->at_ == reader->end_ && !reader->refill()) {
                break;
            }
            const size_t take = std::min(count - done, reader->end_ - reader->at_);
            memcpy(out + done, reader->buffer_.data() + reader->at_, take);
            reader->at_ += take;
            done += take;
        }
        return done;
    }
    // Whether a read failed (rather than the file ending).
    bool failed() const { return failed_; }

  private:
    bool refill() {
        const int64_t got =
            readHostFile(fd_, buffer_.data(), buffer_.size(), static_cast<uint64_t>(fileOffset_));
        if (got < 0) {
            failed_ = true;
        }
        if (got <= 0) {
            return false;
        }
        at_ = 0;
        end_ = static_cast<size_t>(got);
        fileOffset_ += got;
        return true;
    }

    int fd_;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0;  // the next byte to give
    size_t end_ = 0; // the end of what the buffer holds
    int64_t fileOffset_ = 0;
    bool failed_ = false;
};

// Writes a file forward from offset in blocks; with writeBack, each block
// is handed to the disk as soon as it is written, since no later write
// changes it.
class BlockWriter {
  public:
    BlockWriter(int fd, uint64_t offset, bool writeBack)
        : fd_(fd), offset_(offset), writeBack_(writeBack) {
        buffer_.reserve(REWRITE_BLOCK);
    }
    bool put(const uint8_t* bytes, size_t count) {
        if (buffer_.size() + count > REWRITE_BLOCK && !flush()) {
            return false;
        }
        buffer_.insert(buffer_.end(), bytes, bytes + count);
        return true;
    }
    bool flush() {
        if (!writeAt(fd_, buffer_.data(), buffer_.size(), offset_)) {
            return false;
        }
        if (writeBack_) {
            writeBackRange(fd_, offset_, buffer_.size());
        }
        offset_ += buffer_.size();
        buffer_.clear();
        return true;
    }
    // Where the bytes put so far end (once flushed).
    uint64_t end() const { return offset_ + buffer_.size(); }

  private:
    int fd_;
    uint64_t offset_;
    bool writeBack_;
    std::vector<uint8_t> buffer_;
};

class RowCompare : public RowSink {
  public:
    explicit RowCompare(ImageRows rows) : rows_(rows) {}
    bool begin(FltPaletteHandle, std::string&) override { return true; }
    bool row(const uint8_t* line, std::string& error) override {
        if (row_ >= rows_.height || memcmp(line, rows_.row(row_), rows_.width) != 0) {
            error = "row " + std::to_string(row_) + " does not read back as written";
            return false;
        }
        ++row_;
        return true;
    }

  private:
    ImageRows rows_;
    uint32_t row_ = 0;
};

} // namespace

bool closeRowsWithSingleByte(const std::string& path, bool writeBack, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = "cannot rewrite the rows: " + systemMessage(errno);
        return false;
    }
    errno = 0;
    // A block at a time, not the file whole: beside the image's rows, the
    // file would be most of a pixel's byte again. Records only ever get
    // shorter, so each is read before anything is written over it: what is
    // written goes below what has been read.
    BlockReader reader(fd);
    BlockWriter writer(fd, 0, writeBack);
    std::vector<uint8_t> scratch(0xFFFF);
    bool ok =
        copyCutRowsWithSingleByte({&reader, BlockReader::read}, scratch.data(),
                                  {&writer, [](void* context, const uint8_t* bytes, size_t count) {
                                       return static_cast<BlockWriter*>(context)->put(bytes, count);
                                   }});
    ok = ok && !reader.failed();
    ok = ok && writer.flush();
    if (ok && ftruncate(fd, static_cast<off_t>(writer.end())) != 0) {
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

void startWriteback(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        writeBackRange(fd, 0, 0);
        close(fd);
    }
}

bool provePixels(const Filter& filter, const std::string& path, ImageRows rows,
                 std::string& error) {
    RowCompare compare(rows);
    const LoadResult load = loadFile(filter, path.c_str(), rows.width, rows.height, compare);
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
