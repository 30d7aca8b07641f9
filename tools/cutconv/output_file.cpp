#include "output_file.h"

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr char WORKSPACE_PREFIX[] = ".cutconv-";

// The workspaces alive now, by descriptor, with their paths. Held while a
// workspace is made, filled, emptied or moved out of, so that an interrupt
// finds each either absent or whole, and never a pair half moved.
std::mutex registryMutex;
std::unordered_map<int, std::string> liveWorkspaces;
std::atomic<bool> interrupted{false};

// Removes what the workspace holds (files and links only) and the folder,
// and closes its descriptor. Lists through that descriptor, so that it works
// when no descriptor is left to open. Another thread may still be making a
// file in it, so a few rounds.
void removeWorkspace(int directoryFd, const std::string& path) {
    DIR* listing = fdopendir(directoryFd);
    if (!listing) {
        close(directoryFd);
        rmdir(path.c_str());
        return;
    }
    for (int round = 0; round < 20; ++round) {
        rewinddir(listing);
        while (const dirent* entry = readdir(listing)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlinkat(directoryFd, entry->d_name, 0);
            }
        }
        if (rmdir(path.c_str()) == 0 || errno != ENOTEMPTY) {
            break;
        }
        usleep(2000);
    }
    closedir(listing);
}

sigset_t interruptSignals;

void* handleInterrupts(void*) {
    int signal = 0;
    while (sigwait(&interruptSignals, &signal) != 0) {
    }
    interrupted = true;
    // Never unlocked: no workspace is made or moved out of from now on.
    registryMutex.lock();
    for (const auto& [fd, path] : liveWorkspaces) {
        removeWorkspace(fd, path);
    }
    const char message[] = "cutconv: interrupted; no partial output is left\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(128 + signal);
}

bool isFileOrLink(int directoryFd, const char* name) {
    struct stat info {};
    return fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
}

// A no-replace rename where the file system or the C library lacks
// RENAME_NOREPLACE: a hard link fails on an existing target as the rename
// would; a file system without hard links gets a test, then the rename.
bool moveWithoutReplacing(int directoryFd, const char* name, const std::string& target) {
    if (renameat2(directoryFd, name, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    if (linkat(directoryFd, name, AT_FDCWD, target.c_str(), 0) == 0) {
        unlinkat(directoryFd, name, 0);
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) {
        return false;
    }
    if (pathExists(target)) {
        errno = EEXIST;
        return false;
    }
    return renameat(directoryFd, name, AT_FDCWD, target.c_str()) == 0;
}

} // namespace

bool interruptRequested() {
    return interrupted.load(std::memory_order_relaxed);
}

void startInterruptHandling() {
    sigemptyset(&interruptSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&interruptSignals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, handleInterrupts, nullptr) != 0) {
        // Without the thread the signals keep their usual effect.
        pthread_sigmask(SIG_UNBLOCK, &interruptSignals, nullptr);
        return;
    }
    pthread_detach(thread);
}

std::string systemMessage(int errorCode) {
    return std::error_code(errorCode, std::generic_category()).message();
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool isWorkspaceName(const std::string& fileName) {
    return fileName.starts_with(WORKSPACE_PREFIX);
}

bool Workspace::create(const std::string& directory, std::string& error) {
    std::string pattern = directory + "/" + WORKSPACE_PREFIX + "XXXXXX";
    std::lock_guard lock(registryMutex);
    if (!mkdtemp(pattern.data())) {
        error = "cannot create a temporary folder in " + directory + ": " + systemMessage(errno);
        return false;
    }
    const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Held for the workspace's life: a workspace nobody holds is stale.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "cannot use a temporary folder in " + directory + ": " + systemMessage(errno);
        if (fd >= 0) {
            close(fd);
        }
        rmdir(pattern.c_str());
        return false;
    }
    // The folder opened must be the one made (not one put in its place by
    // someone who can write the parent), and the filter reaches it through
    // /proc: make sure it can.
    struct stat held {};
    struct stat seen {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const bool ours =
        fstat(fd, &held) == 0 && held.st_uid == geteuid() && (held.st_mode & 07777) == 0700;
    if (!ours || stat(self.c_str(), &seen) != 0 || held.st_ino != seen.st_ino ||
        held.st_dev != seen.st_dev) {
        error = ours ? "cannot reach a temporary folder through /proc/self/fd (is /proc mounted?)"
                     : "the temporary folder made in " + directory + " was replaced";
        close(fd);
        if (ours) {
            rmdir(pattern.c_str());
        }
        return false;
    }
    directoryFd_ = fd;
    path_ = pattern;
    liveWorkspaces.emplace(fd, path_);
    return true;
}

Workspace::~Workspace() {
    if (directoryFd_ < 0) {
        return;
    }
    std::lock_guard lock(registryMutex);
    liveWorkspaces.erase(directoryFd_);
    removeWorkspace(directoryFd_, path_);
}

std::string Workspace::filterPath(const char* name) const {
    return "/proc/self/fd/" + std::to_string(directoryFd_) + "/" + name;
}

bool Workspace::linkFile(const char* name, int fd, std::string& error) {
    const std::string target = "/proc/self/fd/" + std::to_string(fd);
    std::lock_guard lock(registryMutex);
    if (symlinkat(target.c_str(), directoryFd_, name) != 0) {
        error = "cannot make a link in a temporary folder: " + systemMessage(errno);
        return false;
    }
    return true;
}

int Workspace::createFile(const char* name, std::string& error) {
    std::lock_guard lock(registryMutex);
    const int fd = openat(directoryFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot create a temporary file: " + systemMessage(errno);
    }
    return fd;
}

bool Workspace::statFile(const char* name, struct stat& info) const {
    return fstatat(directoryFd_, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Workspace::moveOut(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                        std::string& error) {
    std::lock_guard lock(registryMutex);
    for (const Move& move : moves) {
        const bool moved =
            replace ? renameat(directoryFd_, move.name, AT_FDCWD, move.target.c_str()) == 0
                    : moveWithoutReplacing(directoryFd_, move.name, move.target);
        if (!moved) {
            failedTarget = move.target;
            error = errno == EEXIST ? "exists (use --force to replace it)"
                                    : "cannot move the output into place: " + systemMessage(errno);
            return false;
        }
    }
    return true;
}

bool removeStaleWorkspace(const std::string& path, bool& removed, std::string& error) {
    removed = false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Not a folder (or a link): nothing the converter made.
        if (errno == ENOTDIR || errno == ELOOP) {
            return true;
        }
        error = "cannot open: " + systemMessage(errno);
        return false;
    }
    struct stat info {};
    bool ok = true;
    if (fstat(fd, &info) != 0) {
        error = "cannot examine: " + systemMessage(errno);
        ok = false;
    } else if (info.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Only files and links live in a workspace; anything else stays.
        const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (listing) {
            while (const dirent* entry = readdir(listing)) {
                if (isFileOrLink(fd, entry->d_name)) {
                    unlinkat(fd, entry->d_name, 0);
                }
            }
            closedir(listing);
        } else if (listFd >= 0) {
            close(listFd);
        }
        if (rmdir(path.c_str()) == 0) {
            removed = true;
        } else {
            error = "cannot remove: " + systemMessage(errno);
            ok = false;
        }
    }
    close(fd);
    return ok;
}

bool closeOutput(FILE* file, bool toStandardOutput, std::string& error) {
    const bool flushed = fflush(file) == 0 && !ferror(file);
    const int flushError = errno;
    const bool closed = toStandardOutput || fclose(file) == 0;
    if (flushed && closed) {
        return true;
    }
    error = "cannot write the output: " + systemMessage(flushed ? errno : flushError);
    return false;
}
