// SPDX-License-Identifier: MIT
#include "os_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Passes file calls straight through to the Microsoft C runtime, whose descriptors and
// negative-on-error results go back to the caller unchanged.
const bool OS_GATHERS_WRITES = false;

int osOpen(const char* path, int32_t flags, int32_t permission) {
    int mode = (permission & PERMISSION_WRITE) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    // Text mode is masked out and binary forced, since text mode would translate line endings and
    // change the bytes; child processes do not inherit the descriptor.
    return _open(path, (flags & ~_O_TEXT) | _O_BINARY | _O_NOINHERIT, mode);
}
int osOpenExisting(const char* path, int32_t flags, int32_t permission) {
    // The file system ignores letter case already.
    return osOpen(path, flags, permission);
}
void osClose(int descriptor) {
    _close(descriptor);
}
int64_t osRead(int descriptor, void* buffer, uint32_t count) {
    return _read(descriptor, buffer, count);
}
int64_t osWrite(int descriptor, const void* buffer, uint32_t count) {
    return _write(descriptor, buffer, count);
}
int64_t osSeek(int descriptor, int64_t offset, int origin) {
    return _lseeki64(descriptor, offset, origin);
}
