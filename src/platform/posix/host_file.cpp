// SPDX-License-Identifier: MIT
#include "platform/posix/host_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

HostFile refused(const struct stat& info, int errorCode) {
    HostFile file;
    file.status = S_ISDIR(info.st_mode) ? HOST_FILE_DIRECTORY : HOST_FILE_NOT_REGULAR;
    file.errorCode = errorCode;
    return file;
}

// strerror_r comes in two forms: GNU's returns the text, POSIX's fills the
// buffer.
[[maybe_unused]] const char* errorText(const char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* errorText(int, const char* buffer) {
    return buffer;
}

HostFile failed(int errorCode) {
    HostFile file;
    file.errorCode = errorCode;
    return file;
}

} // namespace

HostFile unopenedHostFile(const char* path, int errorCode) {
    struct stat info {};
    // The path is looked up again only to explain the failure: the open's own error code is kept
    // either way, and a stat that fails too leaves a plain failure.
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        return refused(info, errorCode);
    }
    return failed(errorCode);
}

HostFile examineHostFile(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return refused(info, 0);
    }
    HostFile file;
    file.fd = fd;
    file.status = HOST_FILE_OPEN;
    file.size = static_cast<uint64_t>(info.st_size);
    return file;
}

HostFile openHostFile(const char* path) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. O_NOCTTY keeps a
        // terminal from becoming the process's controlling one before it is refused.
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return unopenedHostFile(path, errno);
    }
    // A directory opens read-only without error, so it is refused here, with error code 0, and not
    // by the branch above.
    HostFile file = examineHostFile(fd);
    if (file.status == HOST_FILE_OPEN) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            file = failed(errno);
        }
    }
    // By now the errno of a failed call is stored in file, so close cannot disturb the code
    // reported.
    if (file.status != HOST_FILE_OPEN) {
        close(fd);
        file.fd = -1;
    }
    return file;
}

std::string hostErrorText(int code) {
    char buffer[256] = "";
    // The return type of strerror_r selects the overload. GNU's text may lie outside buffer, so
    // its result has to be used and not buffer itself.
    return errorText(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string hostFileProblem(const HostFile& file, const std::string& failing) {
    switch (file.status) {
    case HOST_FILE_DIRECTORY:
        return "is a directory";
    case HOST_FILE_NOT_REGULAR:
        return "is not a regular file";
    case HOST_FILE_OPEN:
    case HOST_FILE_FAILED:
        break;
    }
    return failing + hostErrorText(file.errorCode);
}

int64_t readHostFile(int fd, void* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        // pread takes its own offset and leaves the descriptor's position alone. After a short
        // read the next call resumes where it ended: 60 of 100 bytes read at offset 8 leave 40 to
        // read at offset 68.
        const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool readHostFileStart(int fd, size_t limit, std::vector<uint8_t>& bytes) {
    bytes.resize(limit);
    const int64_t done = readHostFile(fd, bytes.data(), limit, 0);
    if (done < 0) {
        // Saved so that emptying the vector cannot change the code the caller reads.
        const int code = errno;
        bytes.clear();
        errno = code;
        return false;
    }
    bytes.resize(static_cast<size_t>(done));
    return true;
}
