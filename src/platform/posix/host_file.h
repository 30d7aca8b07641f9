/* SPDX-License-Identifier: MIT */
// Files a host opens by name and reads whole or in part, on Linux: the
// converter, the Python extension and the desktop plugins open and read their
// inputs through these, and put the outcome in their own words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum HostFileStatus {
    HOST_FILE_OPEN,        // a regular file, open for reading
    HOST_FILE_DIRECTORY,   // a directory: refused
    HOST_FILE_NOT_REGULAR, // a FIFO, a device or a socket: refused
    HOST_FILE_FAILED,      // a system call failed: errorCode says why
};

// What an open or an examination found. fd is open (close-on-exec) only
// with HOST_FILE_OPEN; the caller closes it. errorCode is the errno of the
// call that failed: set too when an open failed on a path that names a
// directory or something else not regular, 0 when the open descriptor itself
// was found not to be a regular file.
struct HostFile {
    int fd = -1;
    HostFileStatus status = HOST_FILE_FAILED;
    int errorCode = 0;
    uint64_t size = 0; // the file's size when it was examined
};

// Opens path for reading when it names a regular file. The open never waits:
// a FIFO or a device is opened without blocking, examined and refused; a
// regular file is read in blocking mode as usual.
HostFile openHostFile(const char* path);

// Examines the descriptor fd, open already: HOST_FILE_OPEN with its size
// when it is a regular file. fd is the caller's, never closed here.
HostFile examineHostFile(int fd);

// What an open of path that failed with errorCode found: HOST_FILE_DIRECTORY
// or HOST_FILE_NOT_REGULAR when path names one, else HOST_FILE_FAILED.
HostFile unopenedHostFile(const char* path, int errorCode);

// What a host says after a file's name when an open or an examination found
// no regular file to read (any status but HOST_FILE_OPEN): "is a directory"
// or "is not a regular file" for a refused file, as every host words it;
// else the host's own words for the failing call (failing, "cannot open: ")
// followed by the system's for errorCode.
std::string hostFileProblem(const HostFile& file, const std::string& failing);

// The system's words for the errno value code ("No such file or
// directory"), safe from any thread, as strerror is not.
std::string hostErrorText(int code);

// Reads up to count bytes at offset from fd, through interruptions and short
// reads. Returns the number read, fewer than count only at the end of the
// file (which may have shrunk since it was examined), or -1 with errno set.
// A file grown since is read up to count only.
int64_t readHostFile(int fd, void* buffer, size_t count, uint64_t offset);

// Reads up to limit bytes from the start of fd into bytes, sized to what was
// read. False with errno set when a read failed (bytes is then empty).
bool readHostFileStart(int fd, size_t limit, std::vector<uint8_t>& bytes);
