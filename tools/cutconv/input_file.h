/* SPDX-License-Identifier: MIT */
// Inputs opened once and read only through that descriptor: what the
// converter learns of a file and what it hands the filter are the same file.
#pragma once

#include "platform/posix/host_file.h" // readHostFile, for reading them

#include <stdint.h>
#include <string>

// Opens path for reading when it is a regular file; a FIFO, a device or a
// directory is refused at once, never waited on. Returns the descriptor
// (close-on-exec) or -1 with error set to a reason that does not name path.
int openInputFile(const std::string& path, std::string& error);

// The reason an open of path for reading failed with errorCode, for a message.
std::string openFailureReason(const std::string& path, int errorCode);

// The file's size, or -1.
int64_t fileSize(int fd);

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd);

  private:
    int fd_ = -1;
};
