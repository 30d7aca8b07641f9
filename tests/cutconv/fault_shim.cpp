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
//   CUTCONV_SHIM_SAVE_BARRIER=N        each save's open of its image waits
//                                      until N saves wait together (or fails
//                                      after a few seconds): N saves at once
#include "qzcore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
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
    std::unique_lock lock(mutex);
    const int mine = generation;
    if (++waiting == atoi(wanted)) {
        waiting = 0;
        ++generation;
        gathered.notify_all();
        return true;
    }
    if (!gathered.wait_for(lock, std::chrono::seconds(5), [&] { return generation != mine; })) {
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

} // namespace

extern "C" {

__attribute__((visibility("default"))) int renameat2(int fromDirectory, const char* from,
                                                     int toDirectory, const char* to,
                                                     unsigned int flags) {
    if (getenv("CUTCONV_SHIM_NO_RENAMEAT2")) {
        errno = EINVAL;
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
