// SPDX-License-Identifier: MIT
// The kernel's files: handles, buffered reads and the five file services.
#include "kernel_lock.h"
#include "os_file.h"
#include "qzcore.h"
#include "test_hooks.h"

#include <atomic>
#include <errno.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <unordered_map>

namespace {

// ---------------------------------------------------------------------------
// Handles. A handle names one open file; handles count up from 1 and are not
// reused, so 0 is never one and a stale handle fails instead of reaching
// another file.

// Reads are served from a buffer of this size, as a C runtime does: the
// filter reads a few bytes at a time.
constexpr uint32_t READ_BUFFER_SIZE = 64 * 1024;
// Where the platform gathers writes (OS_GATHERS_WRITES), a file opened for
// writing has a buffer of this size, which also gathers them: the filter
// writes a record's length and its bytes apart, two system calls a row
// otherwise, and the page cache takes large writes faster.
constexpr uint32_t WRITE_BUFFER_SIZE = 256 * 1024;

struct KernelFile {
    int descriptor;
    bool append;
    bool gathers;         // small writes are gathered in the buffer
    bool writeLost;       // gathered bytes did not reach the file: no later write is taken
    int64_t position;     // where the caller stands
    int64_t bufferOffset; // file offset of buffer[0] while it holds read bytes
    uint32_t bufferNext;  // next byte of the buffer to deliver
    uint32_t bufferEnd;   // bytes read into it; 0: none, the descriptor is at position
    uint32_t writeHeld;   // bytes gathered in it; the descriptor is at position - writeHeld
    uint8_t* buffer;      // bufferSize(file) bytes once the file is read or written
};

uint32_t bufferSize(const KernelFile* file) {
    return file->gathers ? WRITE_BUFFER_SIZE : READ_BUFFER_SIZE;
}

// Why the latest write the calling thread's services took but could not put
// in its file failed, for kernelTakeLostWrite.
thread_local int32_t lostWriteError = 0;

KernelMutex fileMutex;
std::unordered_map<KrnHandle, KernelFile*> openFiles;
KrnHandle lastHandle = 0;

// Handles closed so far, counted under fileMutex. The filter reads a file a
// few bytes at a time, so each thread notes the file its latest lookup
// found; the note holds while no handle has been closed since, and a read
// then takes no lock.
std::atomic<uint64_t> closedHandles{0};
struct FoundFile {
    KrnHandle handle;
    KernelFile* file;
    uint64_t closedBefore; // closedHandles when the note was made
};
thread_local FoundFile lastFound{0, nullptr, 0};

KrnHandle addFile(KernelFile* file) {
    KernelLock lock(fileMutex);
    do {
        ++lastHandle;
    } while (lastHandle == 0 || openFiles.count(lastHandle) != 0);
    openFiles.emplace(lastHandle, file);
    return lastHandle;
}

KernelFile* findFile(KrnHandle handle) {
    if (handle != 0 && handle == lastFound.handle &&
        lastFound.closedBefore == closedHandles.load(std::memory_order_acquire)) {
        return lastFound.file;
    }
    KernelLock lock(fileMutex);
    auto found = openFiles.find(handle);
    if (found == openFiles.end()) {
        return nullptr;
    }
    lastFound = {handle, found->second, closedHandles.load(std::memory_order_relaxed)};
    return found->second;
}

KernelFile* removeFile(KrnHandle handle) {
    KernelLock lock(fileMutex);
    auto found = openFiles.find(handle);
    if (found == openFiles.end()) {
        return nullptr;
    }
    KernelFile* file = found->second;
    openFiles.erase(found);
    closedHandles.fetch_add(1, std::memory_order_release);
    return file;
}

// Puts the descriptor back at the caller's position and forgets the buffered
// bytes, before anything but a read.
bool dropReadBuffer(KernelFile* file) {
    if (file->bufferEnd == 0) {
        return true;
    }
    bool unread = file->bufferNext != file->bufferEnd;
    file->bufferNext = 0;
    file->bufferEnd = 0;
    return !unread || osSeek(file->descriptor, file->position, KRN_SEEK_START) == file->position;
}

// Writes count bytes straight to the descriptor; fewer only on an error.
uint32_t putBytes(int descriptor, const uint8_t* data, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        int64_t put = osWrite(descriptor, data + done, count - done);
        if (put <= 0) {
            break;
        }
        done += static_cast<uint32_t>(put);
    }
    return done;
}

// Writes the gathered bytes to the file. Their writes were reported done, so
// when they do not all reach it the file is marked: every later write on it
// fails, its close fails, and the thread's hosts hear of it.
bool flushWrites(KernelFile* file) {
    if (file->writeHeld == 0) {
        return true;
    }
    const uint32_t held = file->writeHeld;
    file->writeHeld = 0;
    errno = 0;
    const uint32_t done = putBytes(file->descriptor, file->buffer, held);
    if (done == held) {
        return true;
    }
    const int reason = errno;
    file->writeLost = true;
    file->position -= held - done;
    if (lostWriteError == 0) {
        lostWriteError = reason != 0 ? reason : EIO;
    }
    return false;
}

// Reads up to count bytes; fewer only at the end of the file or on an error.
uint32_t readFile(KernelFile* file, uint8_t* out, uint32_t count) {
    if (file->writeHeld != 0 && !flushWrites(file)) {
        return 0;
    }
    uint32_t done = 0;
    while (done < count) {
        if (file->bufferNext < file->bufferEnd) {
            uint32_t held = file->bufferEnd - file->bufferNext;
            uint32_t take = held < count - done ? held : count - done;
            memcpy(out + done, file->buffer + file->bufferNext, take);
            file->bufferNext += take;
            file->position += take;
            done += take;
            continue;
        }
        file->bufferNext = 0;
        file->bufferEnd = 0;
        uint32_t wanted = count - done;
        if (file->buffer == nullptr && wanted < READ_BUFFER_SIZE) {
            file->buffer = static_cast<uint8_t*>(malloc(bufferSize(file)));
        }
        // Large reads, and reads without a buffer, go straight to the file.
        if (wanted >= READ_BUFFER_SIZE || file->buffer == nullptr) {
            int64_t got = osRead(file->descriptor, out + done, wanted);
            if (got <= 0) {
                break;
            }
            file->position += got;
            done += static_cast<uint32_t>(got);
            continue;
        }
        int64_t got = osRead(file->descriptor, file->buffer, READ_BUFFER_SIZE);
        if (got <= 0) {
            break;
        }
        file->bufferOffset = file->position;
        file->bufferEnd = static_cast<uint32_t>(got);
    }
    return done;
}

uint32_t writeFile(KernelFile* file, const uint8_t* data, uint32_t count) {
    if (!dropReadBuffer(file) || file->writeLost) {
        return 0;
    }
    const bool gather = file->gathers;
    if (gather && file->writeHeld + uint64_t{count} > WRITE_BUFFER_SIZE && !flushWrites(file)) {
        return 0;
    }
    if (gather && count < WRITE_BUFFER_SIZE && file->buffer == nullptr) {
        file->buffer = static_cast<uint8_t*>(malloc(WRITE_BUFFER_SIZE));
    }
    if (gather && count < WRITE_BUFFER_SIZE && file->buffer != nullptr) {
        memcpy(file->buffer + file->writeHeld, data, count);
        file->writeHeld += count;
        file->position += count;
        return count;
    }
    const uint32_t done = putBytes(file->descriptor, data, count);
    if (file->append) {
        file->position = osSeek(file->descriptor, 0, KRN_SEEK_CURRENT);
    } else {
        file->position += done;
    }
    return done;
}

constexpr int32_t KRN_SEEK_END = 2;

int64_t seekFile(KernelFile* file, int32_t offset, int32_t origin) {
    if (!flushWrites(file)) {
        return -1;
    }
    if (origin == KRN_SEEK_END) {
        if (!dropReadBuffer(file)) {
            return -1;
        }
        int64_t target = osSeek(file->descriptor, offset, KRN_SEEK_END);
        if (target < 0 || target > INT32_MAX) {
            osSeek(file->descriptor, file->position, KRN_SEEK_START);
            return -1;
        }
        file->position = target;
        return target;
    }
    if (origin != KRN_SEEK_START && origin != KRN_SEEK_CURRENT) {
        return -1;
    }
    int64_t target = (origin == KRN_SEEK_START ? 0 : file->position) + offset;
    if (target < 0 || target > INT32_MAX) {
        return -1;
    }
    // Within the buffer (the probe skipping a row record) nothing moves
    // underneath.
    if (file->bufferEnd != 0 && target >= file->bufferOffset &&
        target <= file->bufferOffset + file->bufferEnd) {
        file->bufferNext = static_cast<uint32_t>(target - file->bufferOffset);
        file->position = target;
        return target;
    }
    // With nothing buffered the descriptor stands where the caller does.
    if (file->bufferEnd == 0 && target == file->position) {
        return target;
    }
    file->bufferNext = 0;
    file->bufferEnd = 0;
    if (osSeek(file->descriptor, target, KRN_SEEK_START) != target) {
        osSeek(file->descriptor, file->position, KRN_SEEK_START);
        return -1;
    }
    file->position = target;
    return target;
}

// A read or write of count bytes: the fault armed for service trims it, and
// move(file, n) does it on a live file. Returns the bytes moved.
template <class Move>
int32_t transferBytes(int32_t service, KrnHandle handle, const void* buffer, uint32_t count,
                      Move move) {
    InjectedFault fault = takeFault(service);
    uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (fault.armed) {
        wanted = faultedCount(fault, wanted);
    }
    int32_t moved = 0;
    KernelFile* file = findFile(handle);
    if (file != nullptr && buffer != nullptr && wanted > 0) {
        moved = static_cast<int32_t>(move(file, wanted));
    }
    logCall(service, logArg(static_cast<int64_t>(handle)), logArg(buffer), logArg(count), moved);
    return moved;
}

} // namespace

extern "C" {

KRN_EXPORT KrnHandle FLT_CALL krnFileOpen(const char* path, int32_t flags, int32_t permission) {
    InjectedFault fault = takeFault(KRN_FILE_OPEN);
    KrnHandle handle = 0;
    if (!fault.armed && path != nullptr) {
        int descriptor = (flags & OPEN_CREATE) ? osOpen(path, flags, permission)
                                               : osOpenExisting(path, flags, permission);
        KernelFile* file = descriptor >= 0 ? new (std::nothrow) KernelFile{} : nullptr;
        if (file != nullptr) {
            file->descriptor = descriptor;
            file->append = (flags & OPEN_APPEND) != 0;
            // Writes to a file opened for reading fail at once; appends go
            // where the file ends when they are made.
            file->gathers = OS_GATHERS_WRITES && !file->append && (flags & OPEN_ACCESS_MASK) != 0;
            file->position = file->append ? osSeek(descriptor, 0, KRN_SEEK_END) : 0;
            handle = addFile(file);
            countLive(LIVE_OPEN_FILES, 1);
        } else if (descriptor >= 0) {
            osClose(descriptor);
        }
    }
    logCall(KRN_FILE_OPEN, logArg(path), logArg(flags), logArg(permission),
            static_cast<intptr_t>(handle));
    return handle;
}

KRN_EXPORT int32_t FLT_CALL krnFileClose(KrnHandle handle) {
    takeFault(KRN_FILE_CLOSE);
    int32_t result = -1;
    if (KernelFile* file = removeFile(handle)) {
        const bool written = flushWrites(file) && !file->writeLost;
        osClose(file->descriptor);
        free(file->buffer);
        delete file;
        countLive(LIVE_OPEN_FILES, -1);
        result = written ? 0 : -1;
    }
    logCall(KRN_FILE_CLOSE, logArg(static_cast<int64_t>(handle)), 0, 0, result);
    return result;
}

KRN_EXPORT int32_t FLT_CALL krnFileRead(KrnHandle handle, void* buffer, uint32_t count) {
    return transferBytes(KRN_FILE_READ, handle, buffer, count, [&](KernelFile* file, uint32_t n) {
        return readFile(file, static_cast<uint8_t*>(buffer), n);
    });
}

KRN_EXPORT int32_t FLT_CALL krnFileWrite(KrnHandle handle, const void* buffer, uint32_t count) {
    return transferBytes(KRN_FILE_WRITE, handle, buffer, count, [&](KernelFile* file, uint32_t n) {
        return writeFile(file, static_cast<const uint8_t*>(buffer), n);
    });
}

KRN_EXPORT int32_t FLT_CALL krnFileSeek(KrnHandle handle, int32_t offset, int32_t origin) {
    takeFault(KRN_FILE_SEEK);
    int32_t result = -1;
    if (KernelFile* file = findFile(handle)) {
        result = static_cast<int32_t>(seekFile(file, offset, origin));
    }
    logCall(KRN_FILE_SEEK, logArg(static_cast<int64_t>(handle)), logArg(offset), logArg(origin),
            result);
    return result;
}

KRN_EXPORT int32_t FLT_CALL kernelTakeLostWrite(void) {
    const int32_t error = lostWriteError;
    lostWriteError = 0;
    return error;
}

} // extern "C"
