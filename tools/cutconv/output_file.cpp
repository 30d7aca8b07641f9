#include "output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

static mode_t newFileMode = 0644;

void initFileMode() {
    const mode_t mask = umask(022);
    umask(mask);
    newFileMode = static_cast<mode_t>(0666 & ~mask);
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

int createTempFile(const std::string& target, const char* suffix, std::string& tempPath,
                   std::string& error) {
    const std::string directory = directoryOf(target);
    const std::string suffixText = suffix;
    std::string pattern = directory + "/.cutconv-XXXXXX" + suffixText;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemps(name.data(), static_cast<int>(suffixText.size()));
    if (fd < 0) {
        error = "cannot create a file in " + directory + ": " + systemMessage(errno);
        return -1;
    }
    // mkstemps makes the file private; outputs get the usual permissions.
    fchmod(fd, newFileMode);
    tempPath = name.data();
    return fd;
}

bool createExclusive(const std::string& path, std::string& error, int& errorCode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        errorCode = errno;
        error = "cannot create " + path + ": " + systemMessage(errno);
        return false;
    }
    close(fd);
    return true;
}

// False with errno set when the no-replace rename cannot be done.
static bool renameWithoutReplacing(const std::string& temp, const std::string& target) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: test, then rename.
    if (pathExists(target)) {
        errno = EEXIST;
        return false;
    }
    return rename(temp.c_str(), target.c_str()) == 0;
}

bool commitFile(const std::string& temp, const std::string& target, bool replace,
                std::string& error) {
    const bool moved =
        replace ? rename(temp.c_str(), target.c_str()) == 0 : renameWithoutReplacing(temp, target);
    if (moved) {
        return true;
    }
    error = errno == EEXIST ? "exists (use --force to replace it)"
                            : "cannot move the output into place: " + systemMessage(errno);
    return false;
}
