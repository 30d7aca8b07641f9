// SPDX-License-Identifier: MIT
#include "os_file.h"
#include "qzcore.h"

#include "format/cut_image.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// The reason of the latest failed file operation of each thread, for hosts
// that want to say why a service failed.
thread_local int lastFileError = 0;

int64_t noteFailure(int64_t result) {
    if (result < 0) {
        lastFileError = errno;
    }
    return result;
}

int openFile(const char* path, int32_t flags, int32_t permission) {
    int posixFlags = O_CLOEXEC;
    switch (flags & OPEN_ACCESS_MASK) {
    case 0:
        posixFlags |= O_RDONLY;
        break;
    case 1:
        posixFlags |= O_WRONLY;
        break;
    case 2:
        posixFlags |= O_RDWR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (flags & OPEN_APPEND) {
        posixFlags |= O_APPEND;
    }
    if (flags & OPEN_CREATE) {
        posixFlags |= O_CREAT;
    }
    if (flags & OPEN_TRUNCATE) {
        posixFlags |= O_TRUNC;
    }
    if (flags & OPEN_EXCLUSIVE) {
        posixFlags |= O_EXCL;
    }
    // The umask still applies, as it does to every file a program creates.
    mode_t mode = (permission & PERMISSION_WRITE) ? 0666 : 0444;
    // Only a regular file is a file here. A FIFO or a device could block the
    // open itself, so it is opened without waiting, looked at, and refused.
    int descriptor;
    do {
        descriptor = open(path, posixFlags | O_NONBLOCK, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int reason = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
        close(descriptor);
        errno = reason;
        return -1;
    }
    // Reads and writes of the file itself wait as usual: the status flags
    // it was opened with, but O_NONBLOCK.
    if (fcntl(descriptor, F_SETFL, posixFlags) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

const bool OS_GATHERS_WRITES = true;

int osOpen(const char* path, int32_t flags, int32_t permission) {
    return static_cast<int>(noteFailure(openFile(path, flags, permission)));
}

namespace {

// Names on Linux are case-sensitive, while CUT files and their palettes were
// named on a file system that is not (logo.cut beside LOGO.PAL). Finds, in
// the directory of path, an entry whose name differs from path's last
// component in ASCII letter case only; the lowest such name in byte order, so
// that the choice does not depend on the directory's order.
bool findCaseVariant(const char* path, std::string& variant) {
    const char* slash = strrchr(path, '/');
    std::string directory = slash != nullptr ? std::string(path, slash + 1) : std::string("./");
    const char* name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0') {
        return false;
    }
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr) {
        return false;
    }
    // The names of /proc are the system's own, never a case variant of one a
    // user gave; and listing a process's descriptors there (a host reaching
    // a file by its descriptor) takes longer than the rest of the open.
    struct statfs system {};
    if (fstatfs(dirfd(stream), &system) == 0 && system.f_type == PROC_SUPER_MAGIC) {
        closedir(stream);
        return false;
    }
    // Only the names that can match are kept; the choice is the format core's.
    std::vector<std::string> candidates;
    while (const dirent* entry = readdir(stream)) {
        if (equalIgnoringAsciiCase(entry->d_name, name)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    std::vector<const char*> names;
    for (const std::string& candidate : candidates) {
        names.push_back(candidate.c_str());
    }
    const int chosen = chooseCaseVariant(name, names.data(), names.size());
    if (chosen < 0) {
        return false;
    }
    variant = (slash != nullptr ? directory : std::string()) + names[static_cast<size_t>(chosen)];
    return true;
}

} // namespace

int osOpenExisting(const char* path, int32_t flags, int32_t permission) {
    int descriptor = osOpen(path, flags, permission);
    if (descriptor >= 0 || errno != ENOENT) {
        return descriptor;
    }
    std::string variant;
    if (!findCaseVariant(path, variant)) {
        errno = ENOENT;
        return -1;
    }
    return osOpen(variant.c_str(), flags, permission);
}

void osClose(int descriptor) {
    close(descriptor);
}

int64_t osRead(int descriptor, void* buffer, uint32_t count) {
    ssize_t got;
    do {
        got = read(descriptor, buffer, count);
    } while (got < 0 && errno == EINTR);
    return noteFailure(got);
}

int64_t osWrite(int descriptor, const void* buffer, uint32_t count) {
    ssize_t put;
    do {
        put = write(descriptor, buffer, count);
    } while (put < 0 && errno == EINTR);
    return noteFailure(put);
}

int64_t osSeek(int descriptor, int64_t offset, int origin) {
    return noteFailure(lseek(descriptor, static_cast<off_t>(offset), origin));
}

extern "C" KRN_EXPORT int32_t FLT_CALL kernelResolveReadPath(const char* path, char* resolved,
                                                             uint32_t size) {
    struct stat status;
    std::string found = path;
    if (stat(path, &status) != 0 && (errno != ENOENT || !findCaseVariant(path, found))) {
        return 0;
    }
    if (found.size() + 1 > size) {
        return 0;
    }
    memcpy(resolved, found.c_str(), found.size() + 1);
    return 1;
}

extern "C" KRN_EXPORT int32_t FLT_CALL kernelTakeFileError(void) {
    const int error = lastFileError;
    lastFileError = 0;
    return error;
}
