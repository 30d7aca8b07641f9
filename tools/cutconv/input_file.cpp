// SPDX-License-Identifier: MIT
#include "input_file.h"

#include "output_file.h"
#include "platform/posix/host_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The converter's words for what an open found; the reason never names the
// file, which the message puts first.
std::string reasonOf(const HostFile& file) {
    const char* refusal = hostFileRefusal(file.status);
    return refusal != nullptr ? refusal : "cannot open: " + systemMessage(file.errorCode);
}

} // namespace

std::string openFailureReason(const std::string& path, int errorCode) {
    return reasonOf(unopenedHostFile(path.c_str(), errorCode));
}

int openInputFile(const std::string& path, std::string& error) {
    const HostFile file = openHostFile(path.c_str());
    if (file.status != HOST_FILE_OPEN) {
        error = reasonOf(file);
    }
    return file.fd;
}

long readAt(int fd, void* buffer, size_t count, int64_t offset) {
    return static_cast<long>(readHostFile(fd, buffer, count, static_cast<uint64_t>(offset)));
}

int64_t fileSize(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

FileDescriptor::~FileDescriptor() {
    reset(-1);
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}
