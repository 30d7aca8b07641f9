// SPDX-License-Identifier: MIT
#include "input_file.h"

#include <sys/stat.h>
#include <unistd.h>

// The reason never names the file, which the message puts first.
constexpr char OPEN_FAILED[] = "cannot open: ";

std::string openFailureReason(const std::string& path, int errorCode) {
    return hostFileProblem(unopenedHostFile(path.c_str(), errorCode), OPEN_FAILED);
}

int openInputFile(const std::string& path, std::string& error) {
    const HostFile file = openHostFile(path.c_str());
    if (file.status != HOST_FILE_OPEN) {
        error = hostFileProblem(file, OPEN_FAILED);
    }
    // The caller owns the descriptor and has to close it.
    return file.fd;
}

int64_t fileSize(int fd) {
    struct stat info {};
    // -1 keeps a failed fstat apart from an empty file, whose size is 0.
    return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

FileDescriptor::~FileDescriptor() {
    reset(-1);
}

void FileDescriptor::reset(int fd) {
    // The held descriptor is closed before the new one is taken, so reset(-1) just closes. fd must
    // not be the one already held: it would be closed and then kept.
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}
