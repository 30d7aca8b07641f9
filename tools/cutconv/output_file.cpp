// SPDX-License-Identifier: MIT
#include "output_file.h"

#include "palette_path.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

struct WorkspaceFolder {
    std::string directory;       // the output folder, as given
    std::string name;            // the workspace's name in it
    int fd = -1;                 // the workspace, held locked
    int parentFd = -1;           // the output folder
    int users = 0;               // jobs in it
    std::set<std::string> links; // the input links made in it (inputPath)
    bool retired = false;        // no job joins it any more (retireWorkspaces)
};

namespace {

constexpr char WORKSPACE_PREFIX[] = ".cutconv-";
constexpr size_t WORKSPACE_RANDOM = 6;
// Written inside every workspace as it is made: the proof that the folder is
// one, for walks and --clean.
constexpr char MARKER_NAME[] = "cutconv-workspace";
constexpr char MARKER_TEXT[] = "cutconv workspace\n";

// The workspaces alive now, by output folder. Held while a workspace is made,
// joined or left, so that an interrupt finds each either absent or whole.
std::mutex registryMutex;
// Shared while files are moved out of a workspace, so that an interrupt never
// finds a pair half moved; apart from registryMutex, so that the jobs that
// start meanwhile need not wait for a group's renames.
std::shared_mutex movingMutex;
std::map<std::string, WorkspaceFolder*> folders;
// Those that jobs still use but no new job joins.
std::set<WorkspaceFolder*> retiredFolders;
// The holds on each output folder (WorkspaceHold): its workspace stays while
// it has any, even with no job in it.
std::map<std::string, int> holdCounts;
unsigned long jobNumbers = 0;
std::atomic<unsigned long> slotNumbers{0};
bool syncOutputs = true;

// The descriptors at which a thread holds the input it works on, for the
// links that stand for them (Workspace::inputPath). A thread's slot number
// is never given to another, so the links of a thread that ended are never
// followed again.
struct InputSlot {
    unsigned long number = 0;
    int image = -1;
    int palette = -1;
    InputSlot() = default;
    InputSlot(const InputSlot&) = delete;
    InputSlot& operator=(const InputSlot&) = delete;
    ~InputSlot() {
        for (const int fd : {image, palette}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};
thread_local InputSlot inputSlot;

// Makes held (a descriptor of the slot, or -1) another descriptor of fd.
bool holdAt(int& held, int fd) {
    if (held < 0) {
        held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return held >= 0;
    }
    int done;
    do {
        done = dup3(fd, held, O_CLOEXEC);
    } while (done < 0 && (errno == EINTR || errno == EBUSY));
    return done >= 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ".cutconv-" and six letters or digits, as the converter names workspaces.
bool hasWorkspaceName(const std::string& name) {
    if (name.size() != sizeof WORKSPACE_PREFIX - 1 + WORKSPACE_RANDOM ||
        !name.starts_with(WORKSPACE_PREFIX)) {
        return false;
    }
    for (size_t i = sizeof WORKSPACE_PREFIX - 1; i < name.size(); ++i) {
        if (!isAlphanumeric(name[i])) {
            return false;
        }
    }
    return true;
}

// A job's file: its number, '-', then letters, digits, dots and dashes.
bool hasJobFileName(const char* name) {
    size_t digits = 0;
    while (name[digits] >= '0' && name[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || name[digits] != '-' || name[digits + 1] == '\0') {
        return false;
    }
    for (const char* c = name + digits + 1; *c; ++c) {
        if (!isAlphanumeric(*c) && *c != '.' && *c != '-') {
            return false;
        }
    }
    return true;
}

std::string randomName() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[WORKSPACE_RANDOM] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(random());
        }
    }
    std::string name = WORKSPACE_PREFIX;
    for (const unsigned char byte : bytes) {
        name += letters[byte % (sizeof letters - 1)];
    }
    return name;
}

void removeEntries(int directoryFd, DIR* listing, bool (*keep)(const char*, const void*),
                   const void* context) {
    rewinddir(listing);
    while (const dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            !keep(entry->d_name, context)) {
            unlinkat(directoryFd, entry->d_name, 0);
        }
    }
}

// Removes what the workspace holds and the folder, and closes its
// descriptors. Lists through its descriptor, so that it works when no
// descriptor is left to open. The filter may still be making a file in it,
// so a few rounds.
void removeFolder(WorkspaceFolder* folder) {
    DIR* listing = fdopendir(folder->fd);
    for (int round = 0; round < 20; ++round) {
        if (listing) {
            removeEntries(
                folder->fd, listing, [](const char*, const void*) { return false; }, nullptr);
        }
        if (unlinkat(folder->parentFd, folder->name.c_str(), AT_REMOVEDIR) == 0 ||
            errno != ENOTEMPTY) {
            break;
        }
        usleep(2000);
    }
    if (listing) {
        closedir(listing);
    } else {
        close(folder->fd);
    }
    close(folder->parentFd);
}

// Whether the workspace goes once its last job leaves.
bool goesWithLastJob(const WorkspaceFolder* folder) {
    return folder->retired || holdCounts.count(folder->directory) == 0;
}

void dropFolder(WorkspaceFolder* folder) {
    if (folder->retired) {
        retiredFolders.erase(folder);
    } else {
        folders.erase(folder->directory);
    }
    removeFolder(folder);
    delete folder;
}

void leaveFolder(WorkspaceFolder* folder) {
    if (--folder->users == 0 && goesWithLastJob(folder)) {
        dropFolder(folder);
    }
}

// Makes the workspace of directory; registryMutex is held.
WorkspaceFolder* makeFolder(const std::string& directory, std::string& error) {
    const int parentFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        error = "cannot create a temporary folder in " + directory + ": " + systemMessage(errno);
        return nullptr;
    }
    std::string name;
    int made = -1;
    for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
        name = randomName();
        made = mkdirat(parentFd, name.c_str(), 0700);
        if (made != 0 && errno != EEXIST) {
            break;
        }
    }
    if (made != 0) {
        error = "cannot create a temporary folder in " + directory + ": " + systemMessage(errno);
        close(parentFd);
        return nullptr;
    }
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Held for the workspace's life: a workspace nobody holds is stale.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "cannot use a temporary folder in " + directory + ": " + systemMessage(errno);
        if (fd >= 0) {
            close(fd);
        }
        unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        close(parentFd);
        return nullptr;
    }
    // The folder opened must be the one made (not one put in its place by
    // someone who can write the parent), and the filter reaches it through
    // /proc: make sure it can.
    struct stat held {};
    struct stat seen {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const bool ours = fstat(fd, &held) == 0 && held.st_uid == geteuid() && S_ISDIR(held.st_mode) &&
                      fchmod(fd, 0700) == 0;
    bool marked = false;
    if (ours && stat(self.c_str(), &seen) == 0 && held.st_ino == seen.st_ino &&
        held.st_dev == seen.st_dev) {
        const int marker =
            openat(fd, MARKER_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        marked = marker >= 0 &&
                 write(marker, MARKER_TEXT, sizeof MARKER_TEXT - 1) == sizeof MARKER_TEXT - 1;
        marked = marker >= 0 && close(marker) == 0 && marked;
        if (!marked) {
            error = "cannot use a temporary folder in " + directory + ": " + systemMessage(errno);
        }
    } else {
        error = ours ? "cannot reach a temporary folder through /proc/self/fd (is /proc mounted?)"
                     : "the temporary folder made in " + directory + " was replaced";
    }
    if (!marked) {
        if (ours) {
            unlinkat(fd, MARKER_NAME, 0);
            unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        }
        close(fd);
        close(parentFd);
        return nullptr;
    }
    auto* folder = new WorkspaceFolder{directory, name, fd, parentFd, 0, {}};
    folders.emplace(directory, folder);
    return folder;
}

WorkspaceFolder* joinFolder(const std::string& directory, std::string& error) {
    const auto found = folders.find(directory);
    WorkspaceFolder* folder = found != folders.end() ? found->second : makeFolder(directory, error);
    if (folder) {
        ++folder->users;
    }
    return folder;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "a socket";
}

std::string notReplaced(mode_t mode) {
    return std::string("is ") + kindOf(mode) + ", not a regular file: never replaced";
}

// A no-replace rename where the file system or the C library lacks
// RENAME_NOREPLACE: a hard link fails on an existing target as the rename
// would; a file system without hard links gets a test, then the rename.
bool moveWithoutReplacing(int fromFd, const char* name, int toFd, const char* target) {
    if (renameat2(fromFd, name, toFd, target, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    if (linkat(fromFd, name, toFd, target, 0) == 0) {
        unlinkat(fromFd, name, 0);
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) {
        return false;
    }
    struct stat info {};
    if (fstatat(toFd, target, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return renameat(fromFd, name, toFd, target) == 0;
}

// Whether this process may replace the entry info of a folder whose own
// status is folder: in a sticky folder only the owners of either may.
bool mayReplace(const struct stat& folder, const struct stat& info) {
    const uid_t self = geteuid();
    return self == 0 || !(folder.st_mode & S_ISVTX) || info.st_uid == self || folder.st_uid == self;
}

// How one move was made, to undo it.
enum class Placed { created, exchanged, replacedWithBackup, replacedForGood };

struct Step {
    Placed how;
    std::string name;   // the job's file in the workspace
    std::string target; // its name in the output folder
    std::string backup; // replacedWithBackup: the old file, linked in the workspace
};

void undo(const WorkspaceFolder& folder, const Step& step) {
    const char* target = step.target.c_str();
    switch (step.how) {
    case Placed::created:
        renameat(folder.parentFd, target, folder.fd, step.name.c_str());
        break;
    case Placed::exchanged:
        renameat2(folder.parentFd, target, folder.fd, step.name.c_str(), RENAME_EXCHANGE);
        break;
    case Placed::replacedWithBackup:
        renameat(folder.fd, step.backup.c_str(), folder.parentFd, target);
        break;
    case Placed::replacedForGood:
        break;
    }
}

} // namespace

void setOutputSync(bool sync) {
    syncOutputs = sync;
}

bool outputSync() {
    return syncOutputs;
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

std::string outputRefusal(const std::string& path, bool replace) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? std::string()
                                                   : "cannot examine: " + systemMessage(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return notReplaced(info.st_mode);
    }
    return replace ? std::string() : "exists (use --force to replace it)";
}

void removeEveryWorkspace() {
    // Never unlocked: no workspace is made or moved out of from now on.
    registryMutex.lock();
    movingMutex.lock();
    for (const auto& [directory, folder] : folders) {
        removeFolder(folder);
    }
    for (WorkspaceFolder* folder : retiredFolders) {
        removeFolder(folder);
    }
}

void retireWorkspaces() {
    std::lock_guard lock(registryMutex);
    for (auto at = folders.begin(); at != folders.end();) {
        WorkspaceFolder* folder = at->second;
        if (folder->users == 0) {
            ++at;
            continue;
        }
        folder->retired = true;
        retiredFolders.insert(folder);
        at = folders.erase(at);
    }
}

bool Workspace::create(const std::string& directory, std::string& error) {
    std::lock_guard lock(registryMutex);
    folder_ = joinFolder(directory, error);
    if (!folder_) {
        return false;
    }
    prefix_ = std::to_string(++jobNumbers) + "-";
    return true;
}

Workspace::Workspace(Workspace&& other) noexcept
    : folder_(other.folder_), prefix_(std::move(other.prefix_)), made_(std::move(other.made_)) {
    other.folder_ = nullptr;
}

Workspace::~Workspace() {
    if (!folder_) {
        return;
    }
    std::lock_guard lock(registryMutex);
    // The job's own files, and the old files its moves took the place of;
    // the last to leave removes the whole folder.
    if (folder_->users > 1 || !goesWithLastJob(folder_)) {
        for (const std::string& name : made_) {
            unlinkat(folder_->fd, name.c_str(), 0);
        }
    }
    leaveFolder(folder_);
}

void Workspace::made(const char* name) {
    std::string own = this->own(name);
    if (std::find(made_.begin(), made_.end(), own) == made_.end()) {
        made_.push_back(std::move(own));
    }
}

std::string Workspace::own(const char* name) const {
    return prefix_ + name;
}

std::string Workspace::filterPath(const char* name) {
    made(name);
    // What the filter writes beside it.
    if (const std::string palette = palettePathFor(name); !palette.empty()) {
        made(palette.c_str());
    }
    return "/proc/self/fd/" + std::to_string(folder_->fd) + "/" + own(name);
}

std::string Workspace::inputPath(int image, int palette, std::string& error) {
    InputSlot& slot = inputSlot;
    if (slot.number == 0) {
        slot.number = ++slotNumbers;
    }
    if (!holdAt(slot.image, image) || (palette >= 0 && !holdAt(slot.palette, palette))) {
        error = "cannot hold an input open: " + systemMessage(errno);
        return {};
    }
    std::lock_guard lock(registryMutex);
    // An image without its palette file gets a name with none beside it.
    const std::string stem = std::to_string(slot.number) + (palette >= 0 ? "-i" : "-n");
    const std::string imageName = stem + ".CUT";
    const std::string links[2][2] = {{imageName, std::to_string(slot.image)},
                                     {stem + ".PAL", std::to_string(slot.palette)}};
    for (const auto& [name, fd] : links) {
        if (&name != &links[0][0] && palette < 0) {
            break;
        }
        if (folder_->links.count(name)) {
            continue;
        }
        const std::string target = "/proc/self/fd/" + fd;
        if (symlinkat(target.c_str(), folder_->fd, name.c_str()) != 0) {
            error = "cannot make a link in a temporary folder: " + systemMessage(errno);
            return {};
        }
        folder_->links.insert(name);
    }
    return "/proc/self/fd/" + std::to_string(folder_->fd) + "/" + imageName;
}

int Workspace::createFile(const char* name, std::string& error) {
    made(name);
    const int fd =
        openat(folder_->fd, own(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot create a temporary file: " + systemMessage(errno);
    }
    return fd;
}

bool Workspace::statFile(const char* name, struct stat& info) const {
    return fstatat(folder_->fd, own(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Workspace::sameBytes(const char* name, const std::string& path) const {
    const int mine = openat(folder_->fd, own(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int theirs = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat a {};
    struct stat b {};
    bool same = mine >= 0 && theirs >= 0 && fstat(mine, &a) == 0 && fstat(theirs, &b) == 0 &&
                S_ISREG(b.st_mode) && a.st_size == b.st_size;
    std::vector<char> ours(1 << 16);
    std::vector<char> other(1 << 16);
    while (same) {
        const ssize_t got = read(mine, ours.data(), ours.size());
        if (got <= 0) {
            same = got == 0;
            break;
        }
        same = read(theirs, other.data(), static_cast<size_t>(got)) == got &&
               memcmp(ours.data(), other.data(), static_cast<size_t>(got)) == 0;
    }
    for (const int fd : {mine, theirs}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return same;
}

bool Workspace::copyTimes(const char* name, const struct stat& info, std::string& error) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (utimensat(folder_->fd, own(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "cannot set the output's times: " + systemMessage(errno);
        return false;
    }
    return true;
}

bool Workspace::moveOut(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                        std::string& error) {
    return syncFiles(moves, failedTarget, error) &&
           placeFiles(moves, replace, failedTarget, error) && syncFolder(failedTarget, error);
}

bool Workspace::syncFiles(const std::vector<Move>& moves, std::string& failedTarget,
                          std::string& error) const {
    // The bytes are durable before any name points at them.
    for (const Move& move : moves) {
        if (!syncOutputs) {
            break;
        }
        const int fd =
            openat(folder_->fd, own(move.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const bool synced = fd >= 0 && fsync(fd) == 0;
        const int reason = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (!synced) {
            failedTarget = move.target;
            error = "cannot make the output durable: " + systemMessage(reason);
            return false;
        }
    }
    return true;
}

bool Workspace::syncFolder(std::string& failedTarget, std::string& error) const {
    if (syncOutputs && fsync(folder_->parentFd) != 0) {
        failedTarget = folder_->directory;
        error = "cannot make the folder's new entries durable: " + systemMessage(errno);
        return false;
    }
    return true;
}

bool Workspace::placeFiles(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                           std::string& error) {
    const WorkspaceFolder& folder = *folder_;
    std::shared_lock lock(movingMutex);
    // A file alone whose target is absent, the common case, needs no check:
    // the rename makes the target or fails on whatever is there.
    if (moves.size() == 1) {
        const std::string name = own(moves[0].name);
        const std::string target = baseName(moves[0].target);
        if (moveWithoutReplacing(folder.fd, name.c_str(), folder.parentFd, target.c_str())) {
            made_.erase(std::remove(made_.begin(), made_.end(), name), made_.end());
            return true;
        }
    }
    // Every target first: a pair is replaced whole or not at all.
    struct stat parent {};
    bool parentKnown = false;
    for (const Move& move : moves) {
        struct stat info {};
        const std::string target = baseName(move.target);
        failedTarget = move.target;
        if (fstatat(folder.parentFd, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            error = "cannot examine: " + systemMessage(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            error = notReplaced(info.st_mode);
            return false;
        }
        if (!replace) {
            error = "exists (use --force to replace it)";
            return false;
        }
        if (!parentKnown && fstat(folder.parentFd, &parent) != 0) {
            failedTarget = folder.directory;
            error = "cannot examine the folder: " + systemMessage(errno);
            return false;
        }
        parentKnown = true;
        if (!mayReplace(parent, info)) {
            error = "belongs to another user, in a folder where only its owner may replace it";
            return false;
        }
    }
    std::vector<Step> done;
    for (const Move& move : moves) {
        Step step{Placed::created, own(move.name), baseName(move.target), {}};
        const char* name = step.name.c_str();
        const char* target = step.target.c_str();
        bool placed = moveWithoutReplacing(folder.fd, name, folder.parentFd, target);
        if (!placed && errno == EEXIST && replace) {
            step.how = Placed::exchanged;
            placed = renameat2(folder.fd, name, folder.parentFd, target, RENAME_EXCHANGE) == 0;
            struct stat old {};
            if (placed && fstatat(folder.fd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(old.st_mode)) {
                // Put in place meanwhile: given back as it was.
                undo(folder, step);
                placed = false;
                errno = 0;
                error = notReplaced(old.st_mode);
            } else if (!placed && (errno == EINVAL || errno == ENOSYS)) {
                // No exchange here: the old file is kept aside to be put back.
                step.backup = step.name + "-old";
                made_.push_back(step.backup);
                step.how = linkat(folder.parentFd, target, folder.fd, step.backup.c_str(), 0) == 0
                               ? Placed::replacedWithBackup
                               : Placed::replacedForGood;
                placed = renameat(folder.fd, name, folder.parentFd, target) == 0;
                if (!placed && step.how == Placed::replacedWithBackup) {
                    const int reason = errno;
                    unlinkat(folder.fd, step.backup.c_str(), 0);
                    errno = reason;
                }
            }
        }
        if (!placed) {
            failedTarget = move.target;
            if (errno == EEXIST) {
                error = "exists (use --force to replace it)";
            } else if (errno != 0) {
                error = "cannot move the output into place: " + systemMessage(errno);
            }
            for (auto it = done.rbegin(); it != done.rend(); ++it) {
                undo(folder, *it);
            }
            return false;
        }
        done.push_back(step);
    }
    // What left the workspace need not be removed from it; an exchange left
    // the old file in its place.
    for (const Step& step : done) {
        if (step.how != Placed::exchanged) {
            made_.erase(std::remove(made_.begin(), made_.end(), step.name), made_.end());
        }
    }
    return true;
}

bool WorkspaceHold::hold(const std::string& directory, std::string& error) {
    release();
    std::lock_guard lock(registryMutex);
    if (!folders.count(directory) && !makeFolder(directory, error)) {
        return false;
    }
    ++holdCounts[directory];
    directory_ = directory;
    held_ = true;
    return true;
}

void WorkspaceHold::release() {
    if (!held_) {
        return;
    }
    held_ = false;
    std::lock_guard lock(registryMutex);
    const auto count = holdCounts.find(directory_);
    if (--count->second > 0) {
        return;
    }
    holdCounts.erase(count);
    const auto found = folders.find(directory_);
    if (found != folders.end() && found->second->users == 0) {
        dropFolder(found->second);
    }
}

WorkspaceHold::~WorkspaceHold() {
    release();
}

namespace {

// Opens path when it is a folder named and marked as a workspace, owned by
// this user with mode 0700; -1 otherwise.
int openMarkedWorkspace(const std::string& path) {
    if (!hasWorkspaceName(baseName(path))) {
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    struct stat markerInfo {};
    char text[sizeof MARKER_TEXT] = {};
    const int marker =
        fstat(fd, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700
            ? openat(fd, MARKER_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
            : -1;
    const bool marked = marker >= 0 && fstat(marker, &markerInfo) == 0 &&
                        S_ISREG(markerInfo.st_mode) && markerInfo.st_uid == geteuid() &&
                        read(marker, text, sizeof text) == sizeof MARKER_TEXT - 1 &&
                        memcmp(text, MARKER_TEXT, sizeof MARKER_TEXT - 1) == 0;
    if (marker >= 0) {
        close(marker);
    }
    if (!marked) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the workspace holds only its marker and the files of jobs (files
// and links, no folder).
bool holdsOnlyJobFiles(int fd) {
    const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0) {
            close(listFd);
        }
        return false;
    }
    bool only = true;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, MARKER_NAME) == 0) {
            continue;
        }
        struct stat info {};
        if (!hasJobFileName(name) || fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
            only = false;
            break;
        }
    }
    closedir(listing);
    return only;
}

} // namespace

bool isWorkspace(const std::string& path) {
    const int fd = openMarkedWorkspace(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool removeStaleWorkspace(const std::string& path, bool dryRun, bool& removed, std::string& error) {
    removed = false;
    const int fd = openMarkedWorkspace(path);
    if (fd < 0) {
        return true; // nothing the converter can prove it made
    }
    bool ok = true;
    if (holdsOnlyJobFiles(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (dryRun) {
            removed = true;
        } else {
            const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
            if (listing) {
                removeEntries(
                    fd, listing, [](const char*, const void*) { return false; }, nullptr);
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
    }
    close(fd);
    return ok;
}

bool closeOutput(FILE* file, bool toStandardOutput, std::string& error) {
    const bool flushed = fflush(file) == 0 && !ferror(file);
    const int flushError = errno;
    if (!flushed && toStandardOutput && flushError == EPIPE) {
        stopForBrokenPipe();
    }
    const bool closed = toStandardOutput || fclose(file) == 0;
    if (flushed && closed) {
        return true;
    }
    error = "cannot write the output: " + systemMessage(flushed ? errno : flushError);
    return false;
}
