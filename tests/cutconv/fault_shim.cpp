// SPDX-License-Identifier: MIT
// Preloaded into cutconv by its end-to-end tests (LD_PRELOAD) to make what a
// test cannot make otherwise, each switched on by an environment variable:
//   CUTCONV_SHIM_NO_RENAMEAT2=1        renameat2 fails with EINVAL, as on a
//                                      file system or C library without it
//   CUTCONV_SHIM_NO_KERNEL_MEMORY=1    every kernel block the filter asks
//                                      for is refused
//   CUTCONV_SHIM_BEFORE_FILTER_OPEN=rename:A:B, rewrite:A:B or
//                                      attack:DIR:VICTIM:REPORT
//                                      just before the filter's first file
//                                      open, A is renamed over B, or B's
//                                      bytes are replaced in place by A's, or
//                                      every .cutconv-* file in DIR becomes a
//                                      link to VICTIM (REPORT gets the type
//                                      and mode of each .cutconv-* entry)
//   CUTCONV_SHIM_HOLD_SAVE=MARKER:K    the Kth save stops for good as it
//                                      opens its palette file (its image is
//                                      written), once it has made MARKER
//   CUTCONV_SHIM_SAVE_BARRIER=N[:MS:MARKER]
//                                      each save's open of its image waits
//                                      until N saves wait together (or fails
//                                      after MS milliseconds, 5000 unless
//                                      given; MARKER is made as the first
//                                      waits): N saves at once
//   CUTCONV_SHIM_SLOW_RMDIR=MS         each removal of a folder first waits
//                                      MS milliseconds
//   CUTCONV_SHIM_LOG also logs "mkdir NAME" for every folder made
//   CUTCONV_SHIM_FAIL_RENAME=NAME:E    a rename onto a file named NAME fails
//                                      with errno E
//   CUTCONV_SHIM_NO_LINKAT=E           every linkat fails with errno E
//   CUTCONV_SHIM_LOG=PATH              fsync and rename calls are logged to
//                                      PATH ("fsync file", "fsync folder",
//                                      "rename NAME"), one a line
//   CUTCONV_SHIM_READ_ERROR=TEXT       the converter's reads (pread, read,
//                                      fread) of a file whose path holds TEXT
//                                      fail with EIO
//   CUTCONV_SHIM_WRITE_ERROR=TEXT      the converter's writes (pwrite,
//                                      fflush) to a file whose path holds TEXT
//                                      fail with ENOSPC
//   CUTCONV_SHIM_THREADS=N             pthread_create fails with EAGAIN once
//                                      N threads were started
//   CUTCONV_SHIM_FAIL_FSYNC=TEXT       an fsync of a file or folder whose path
//                                      ends with TEXT fails with EIO
//   CUTCONV_SHIM_SLOW_FSYNC=MS:MARKER  each fsync first makes MARKER, then
//                                      waits MS milliseconds
#include "qzcore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

template <class Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool calledFromFilter(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname && strstr(info.dli_fname, "libcutflt");
}

std::vector<char> readAll(const char* path) {
    std::vector<char> bytes;
    if (FILE* file = fopen(path, "rb")) {
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        fclose(file);
    }
    return bytes;
}

// What another user who can write folder could do to the converter's
// temporaries there: replace each file with a link to victim.
void attack(const std::string& folder, const std::string& victim, const std::string& report) {
    FILE* out = fopen(report.c_str(), "w");
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            if (strncmp(entry->d_name, ".cutconv-", 9) != 0) {
                continue;
            }
            const std::string path = folder + "/" + entry->d_name;
            struct stat info {};
            lstat(path.c_str(), &info);
            if (S_ISREG(info.st_mode)) {
                unlink(path.c_str());
                symlink(victim.c_str(), path.c_str());
            }
            if (out) {
                fprintf(out, "%s %o\n", S_ISDIR(info.st_mode) ? "directory" : "file",
                        info.st_mode & 07777);
            }
        }
        closedir(listing);
    }
    if (out) {
        fclose(out);
    }
}

void beforeFilterOpen() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* action = getenv("CUTCONV_SHIM_BEFORE_FILTER_OPEN");
        if (!action) {
            return;
        }
        const std::string text = action;
        const size_t first = text.find(':');
        const size_t second = text.find(':', first + 1);
        const std::string verb = text.substr(0, first);
        const std::string from = text.substr(first + 1, second - first - 1);
        const std::string to = text.substr(second + 1);
        if (verb == "attack") {
            const size_t third = to.find(':');
            attack(from, to.substr(0, third), to.substr(third + 1));
        } else if (verb == "rename") {
            rename(from.c_str(), to.c_str());
        } else if (verb == "rewrite") {
            const std::vector<char> bytes = readAll(from.c_str());
            const int fd = open(to.c_str(), O_WRONLY | O_TRUNC);
            if (fd >= 0) {
                ssize_t ignored = write(fd, bytes.data(), bytes.size());
                (void)ignored;
                close(fd);
            }
        }
    });
}

// False when the barrier's count did not gather in time.
bool waitAtSaveBarrier() {
    static std::mutex mutex;
    static std::condition_variable gathered;
    static int waiting = 0;
    static int generation = 0;
    const char* wanted = getenv("CUTCONV_SHIM_SAVE_BARRIER");
    if (!wanted) {
        return true;
    }
    const std::string setting = wanted;
    const size_t colon = setting.find(':');
    const size_t second = setting.find(':', colon == std::string::npos ? colon : colon + 1);
    const int milliseconds = colon == std::string::npos ? 5000 : atoi(wanted + colon + 1);
    std::unique_lock lock(mutex);
    const int mine = generation;
    if (++waiting == atoi(wanted)) {
        waiting = 0;
        ++generation;
        gathered.notify_all();
        return true;
    }
    if (second != std::string::npos) {
        const int fd = open(setting.substr(second + 1).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!gathered.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return generation != mine; })) {
        --waiting;
        return false;
    }
    return true;
}

void holdSave() {
    const char* setting = getenv("CUTCONV_SHIM_HOLD_SAVE");
    if (!setting) {
        return;
    }
    static std::atomic<int> saves{0};
    const std::string text = setting;
    const size_t colon = text.rfind(':');
    if (++saves != atoi(text.c_str() + colon + 1)) {
        return;
    }
    const int fd = open(text.substr(0, colon).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) {
        close(fd);
    }
    for (;;) {
        sleep(1000);
    }
}

// The path of the file fd is open on, in path; its length, or 0 when it
// cannot be read.
size_t pathOf(int fd, char (&path)[4096]) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0) {
        return 0;
    }
    path[length] = '\0';
    return static_cast<size_t>(length);
}

// Whether fd is a file whose path holds the text of the setting.
bool pathHolds(int fd, const char* setting) {
    const char* text = getenv(setting);
    char path[4096];
    return text && pathOf(fd, path) > 0 && strstr(path, text) != nullptr;
}

// Whether fd is a file whose path ends with the text of the setting.
bool pathEndsWith(int fd, const char* setting) {
    const char* text = getenv(setting);
    if (!text) {
        return false;
    }
    char path[4096];
    const size_t length = pathOf(fd, path);
    const size_t wanted = strlen(text);
    return length > 0 && length >= wanted && memcmp(path + length - wanted, text, wanted) == 0;
}

// Faults are for the converter's own calls, not the filter's or its kernel's.
bool calledFromConverter(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_fname && !strstr(info.dli_fname, "libcutflt") &&
           !strstr(info.dli_fname, "libqzcore");
}

void logCall(const char* what, const char* name) {
    const char* path = getenv("CUTCONV_SHIM_LOG");
    if (!path) {
        return;
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (FILE* log = fopen(path, "a")) {
        fprintf(log, "%s%s%s\n", what, name ? " " : "", name ? name : "");
        fclose(log);
    }
}

// Whether a rename onto to is to fail, with errno set.
bool renameFails(const char* to) {
    const char* setting = getenv("CUTCONV_SHIM_FAIL_RENAME");
    const char* slash = strrchr(to, '/');
    const char* name = slash ? slash + 1 : to;
    logCall("rename", name);
    if (!setting) {
        return false;
    }
    const char* colon = strrchr(setting, ':');
    if (!colon || strncmp(setting, name, static_cast<size_t>(colon - setting)) != 0 ||
        name[colon - setting] != '\0') {
        return false;
    }
    errno = atoi(colon + 1);
    return true;
}

// A stream's error flag, as a failed read or write sets it (glibc's).
void setStreamError(FILE* stream) {
    constexpr int IO_ERR_SEEN = 0x20;
    reinterpret_cast<int*>(stream)[0] |= IO_ERR_SEEN;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int renameat(int fromDirectory, const char* from,
                                                    int toDirectory, const char* to) {
    if (renameFails(to)) {
        return -1;
    }
    using Renameat = int (*)(int, const char*, int, const char*);
    static const Renameat real = next<Renameat>("renameat");
    return real(fromDirectory, from, toDirectory, to);
}

__attribute__((visibility("default"))) int mkdirat(int directory, const char* path, mode_t mode) {
    logCall("mkdir", path);
    using Mkdirat = int (*)(int, const char*, mode_t);
    static const Mkdirat real = next<Mkdirat>("mkdirat");
    return real(directory, path, mode);
}

__attribute__((visibility("default"))) int unlinkat(int directory, const char* path, int flags) {
    const char* slow = getenv("CUTCONV_SHIM_SLOW_RMDIR");
    if (slow && (flags & AT_REMOVEDIR)) {
        usleep(static_cast<useconds_t>(atoi(slow)) * 1000);
    }
    using Unlinkat = int (*)(int, const char*, int);
    static const Unlinkat real = next<Unlinkat>("unlinkat");
    return real(directory, path, flags);
}

__attribute__((visibility("default"))) int rmdir(const char* path) {
    if (const char* slow = getenv("CUTCONV_SHIM_SLOW_RMDIR")) {
        usleep(static_cast<useconds_t>(atoi(slow)) * 1000);
    }
    using Rmdir = int (*)(const char*);
    static const Rmdir real = next<Rmdir>("rmdir");
    return real(path);
}

__attribute__((visibility("default"))) int linkat(int fromDirectory, const char* from,
                                                  int toDirectory, const char* to, int flags) {
    if (const char* error = getenv("CUTCONV_SHIM_NO_LINKAT")) {
        errno = atoi(error);
        return -1;
    }
    using Linkat = int (*)(int, const char*, int, const char*, int);
    static const Linkat real = next<Linkat>("linkat");
    return real(fromDirectory, from, toDirectory, to, flags);
}

__attribute__((visibility("default"))) int fsync(int fd) {
    struct stat info {};
    fstat(fd, &info);
    logCall(S_ISDIR(info.st_mode) ? "fsync folder" : "fsync file", nullptr);
    if (const char* slow = getenv("CUTCONV_SHIM_SLOW_FSYNC")) {
        const char* colon = strchr(slow, ':');
        if (colon) {
            const int marker = open(colon + 1, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (marker >= 0) {
                close(marker);
            }
        }
        usleep(static_cast<useconds_t>(atoi(slow)) * 1000);
    }
    if (pathEndsWith(fd, "CUTCONV_SHIM_FAIL_FSYNC")) {
        errno = EIO;
        return -1;
    }
    using Fsync = int (*)(int);
    static const Fsync real = next<Fsync>("fsync");
    return real(fd);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count,
                                                       off_t offset) {
    if (calledFromConverter(__builtin_return_address(0)) &&
        pathHolds(fd, "CUTCONV_SHIM_READ_ERROR")) {
        errno = EIO;
        return -1;
    }
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const Pread real = next<Pread>("pread64");
    return real(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t count,
                                                     off_t offset) {
    return pread64(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
    if (calledFromConverter(__builtin_return_address(0)) &&
        pathHolds(fd, "CUTCONV_SHIM_READ_ERROR")) {
        errno = EIO;
        return -1;
    }
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = next<Read>("read");
    return real(fd, buffer, count);
}

__attribute__((visibility("default"))) size_t fread(void* buffer, size_t size, size_t count,
                                                    FILE* stream) {
    if (pathHolds(fileno(stream), "CUTCONV_SHIM_READ_ERROR")) {
        setStreamError(stream);
        errno = EIO;
        return 0;
    }
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const Fread real = next<Fread>("fread");
    return real(buffer, size, count, stream);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buffer, size_t count,
                                                        off_t offset) {
    if (calledFromConverter(__builtin_return_address(0)) &&
        pathHolds(fd, "CUTCONV_SHIM_WRITE_ERROR")) {
        errno = ENOSPC;
        return -1;
    }
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const Pwrite real = next<Pwrite>("pwrite64");
    return real(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* buffer, size_t count,
                                                      off_t offset) {
    return pwrite64(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) int fflush(FILE* stream) {
    if (stream && pathHolds(fileno(stream), "CUTCONV_SHIM_WRITE_ERROR")) {
        setStreamError(stream);
        errno = ENOSPC;
        return EOF;
    }
    using Fflush = int (*)(FILE*);
    static const Fflush real = next<Fflush>("fflush");
    return real(stream);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attributes,
                                                          void* (*start)(void*), void* argument) {
    if (const char* limit = getenv("CUTCONV_SHIM_THREADS")) {
        static std::atomic<int> started{0};
        if (started++ >= atoi(limit)) {
            return EAGAIN;
        }
    }
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = next<Create>("pthread_create");
    return real(thread, attributes, start, argument);
}

__attribute__((visibility("default"))) int renameat2(int fromDirectory, const char* from,
                                                     int toDirectory, const char* to,
                                                     unsigned int flags) {
    if (getenv("CUTCONV_SHIM_NO_RENAMEAT2")) {
        errno = EINVAL;
        return -1;
    }
    if (renameFails(to)) {
        return -1;
    }
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const Renameat2 real = next<Renameat2>("renameat2");
    return real(fromDirectory, from, toDirectory, to, flags);
}

__attribute__((visibility("default"))) void* FLT_CALL krnMemAlloc(uint32_t size) {
    if (getenv("CUTCONV_SHIM_NO_KERNEL_MEMORY")) {
        return nullptr;
    }
    using Alloc = void*(FLT_CALL*)(uint32_t);
    static const Alloc real = next<Alloc>("krnMemAlloc");
    return real(size);
}

__attribute__((visibility("default"))) KrnHandle FLT_CALL krnFileOpen(const char* path,
                                                                      int32_t flags,
                                                                      int32_t permission) {
    if (calledFromFilter(__builtin_return_address(0))) {
        beforeFilterOpen();
        const size_t length = strlen(path);
        const bool palette = length >= 4 && strcasecmp(path + length - 4, ".PAL") == 0;
        if (flags == KRN_OPEN_CREATE && !palette && !waitAtSaveBarrier()) {
            return 0;
        }
        if (flags == KRN_OPEN_CREATE && palette) {
            holdSave();
        }
    }
    using Open = KrnHandle(FLT_CALL*)(const char*, int32_t, int32_t);
    static const Open real = next<Open>("krnFileOpen");
    return real(path, flags, permission);
}

} // extern "C"
