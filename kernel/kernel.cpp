// The stand-in kernel library: the nine services over the platform's
// low-level files and the C heap.
//
// What differs between platforms sits in the os* functions at the top; the
// rest (handles, read buffering, faults, logging) is shared by both.
#include "filter/kernel.h"
#include "call_log.h"
#include "filter/platform.h"

#include <new>
#include <stdlib.h>
#include <string.h>
#include <unordered_map>
#include <unordered_set>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// The platform's files. Flags and permission are those of the C runtime's
// _open: 0x0001 write only, 0x0002 read and write, 0x0008 append, 0x0100
// create, 0x0200 truncate, 0x0400 exclusive; permission 0x0080 lets a created
// file be written, 0x0100 read. Files are always binary and never inherited.

constexpr int32_t OPEN_ACCESS_MASK = 0x0003;
constexpr int32_t OPEN_APPEND = 0x0008;
constexpr int32_t OPEN_CREATE = 0x0100;
constexpr int32_t OPEN_TRUNCATE = 0x0200;
constexpr int32_t OPEN_EXCLUSIVE = 0x0400;
constexpr int32_t PERMISSION_WRITE = 0x0080;

#ifdef _WIN32

int osOpen(const char* path, int32_t flags, int32_t permission) {
    int mode = (permission & PERMISSION_WRITE) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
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

#else

int osOpen(const char* path, int32_t flags, int32_t permission) {
    int posixFlags = O_CLOEXEC;
    switch (flags & OPEN_ACCESS_MASK) {
    case 0:
        posixFlags |= O_RDONLY;
        break;
    case 1:
        posixFlags |= O_WRONLY;
        break;
    case 2:
        posixFlags |= O_RDWR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (flags & OPEN_APPEND) {
        posixFlags |= O_APPEND;
    }
    if (flags & OPEN_CREATE) {
        posixFlags |= O_CREAT;
    }
    if (flags & OPEN_TRUNCATE) {
        posixFlags |= O_TRUNC;
    }
    if (flags & OPEN_EXCLUSIVE) {
        posixFlags |= O_EXCL;
    }
    // The umask still applies, as it does to every file a program creates.
    mode_t mode = (permission & PERMISSION_WRITE) ? 0666 : 0444;
    int descriptor;
    do {
        descriptor = open(path, posixFlags, mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return -1;
    }
    // A directory opens on Linux but is no file to read.
    struct stat status;
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        errno = EISDIR;
        return -1;
    }
    return descriptor;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

// Names on Linux are case-sensitive, while CUT files and their palettes were
// named on a file system that is not (logo.cut beside LOGO.PAL). Finds, in
// the directory of path, an entry whose name differs from path's last
// component in ASCII letter case only; the lowest such name in byte order, so
// that the choice does not depend on the directory's order.
bool findCaseVariant(const char* path, std::string& variant) {
    const char* slash = strrchr(path, '/');
    std::string directory = slash != nullptr ? std::string(path, slash + 1) : std::string("./");
    const char* name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0') {
        return false;
    }
    DIR* stream = opendir(directory.c_str());
    if (stream == nullptr) {
        return false;
    }
    std::string best;
    while (const dirent* entry = readdir(stream)) {
        if (equalIgnoringAsciiCase(entry->d_name, name) && (best.empty() || best > entry->d_name)) {
            best = entry->d_name;
        }
    }
    closedir(stream);
    if (best.empty()) {
        return false;
    }
    variant = (slash != nullptr ? directory : std::string()) + best;
    return true;
}

// An open of a file that must exist; when the exact name is missing, a name
// that differs in letter case only will do.
int osOpenExisting(const char* path, int32_t flags, int32_t permission) {
    int descriptor = osOpen(path, flags, permission);
    if (descriptor >= 0 || errno != ENOENT) {
        return descriptor;
    }
    std::string variant;
    if (!findCaseVariant(path, variant)) {
        errno = ENOENT;
        return -1;
    }
    return osOpen(variant.c_str(), flags, permission);
}

void osClose(int descriptor) {
    close(descriptor);
}

int64_t osRead(int descriptor, void* buffer, uint32_t count) {
    ssize_t got;
    do {
        got = read(descriptor, buffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

int64_t osWrite(int descriptor, const void* buffer, uint32_t count) {
    ssize_t put;
    do {
        put = write(descriptor, buffer, count);
    } while (put < 0 && errno == EINTR);
    return put;
}

int64_t osSeek(int descriptor, int64_t offset, int origin) {
    return lseek(descriptor, static_cast<off_t>(offset), origin);
}

#endif

// ---------------------------------------------------------------------------
// Handles. A handle names one open file; handles count up from 1 and are not
// reused, so 0 is never one and a stale handle fails instead of reaching
// another file.

// Reads are served from a buffer of this size, as a C runtime does: the
// filter reads a few bytes at a time.
constexpr uint32_t READ_BUFFER_SIZE = 64 * 1024;

struct KernelFile {
    int descriptor;
    bool append;
    int64_t position;     // where the caller stands
    int64_t bufferOffset; // file offset of buffer[0]
    uint32_t bufferNext;  // next byte of the buffer to deliver
    uint32_t bufferEnd;   // bytes held; 0: no buffer, the descriptor is at position
    uint8_t* buffer;      // READ_BUFFER_SIZE bytes once the file is read
};

KernelMutex fileMutex;
std::unordered_map<KrnHandle, KernelFile*> openFiles;
KrnHandle lastHandle = 0;

KrnHandle addFile(KernelFile* file) {
    KernelLock lock(fileMutex);
    do {
        ++lastHandle;
    } while (lastHandle == 0 || openFiles.count(lastHandle) != 0);
    openFiles.emplace(lastHandle, file);
    return lastHandle;
}

KernelFile* findFile(KrnHandle handle) {
    KernelLock lock(fileMutex);
    auto found = openFiles.find(handle);
    return found != openFiles.end() ? found->second : nullptr;
}

KernelFile* removeFile(KrnHandle handle) {
    KernelLock lock(fileMutex);
    auto found = openFiles.find(handle);
    if (found == openFiles.end()) {
        return nullptr;
    }
    KernelFile* file = found->second;
    openFiles.erase(found);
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

// Reads up to count bytes; fewer only at the end of the file or on an error.
uint32_t readFile(KernelFile* file, uint8_t* out, uint32_t count) {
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
            file->buffer = static_cast<uint8_t*>(malloc(READ_BUFFER_SIZE));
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
    if (!dropReadBuffer(file)) {
        return 0;
    }
    uint32_t done = 0;
    while (done < count) {
        int64_t put = osWrite(file->descriptor, data + done, count - done);
        if (put <= 0) {
            break;
        }
        done += static_cast<uint32_t>(put);
    }
    if (file->append) {
        file->position = osSeek(file->descriptor, 0, KRN_SEEK_CURRENT);
    } else {
        file->position += done;
    }
    return done;
}

constexpr int32_t KRN_SEEK_END = 2;

int64_t seekFile(KernelFile* file, int32_t offset, int32_t origin) {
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
    file->bufferNext = 0;
    file->bufferEnd = 0;
    if (osSeek(file->descriptor, target, KRN_SEEK_START) != target) {
        osSeek(file->descriptor, file->position, KRN_SEEK_START);
        return -1;
    }
    file->position = target;
    return target;
}

// ---------------------------------------------------------------------------
// Memory blocks, tracked so that a block freed twice or never allocated is
// refused rather than handed to free().

KernelMutex memoryMutex;
std::unordered_set<void*> liveBlocks;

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
        osClose(file->descriptor);
        free(file->buffer);
        delete file;
        countLive(LIVE_OPEN_FILES, -1);
        result = 0;
    }
    logCall(KRN_FILE_CLOSE, logArg(static_cast<int64_t>(handle)), 0, 0, result);
    return result;
}

KRN_EXPORT int32_t FLT_CALL krnFileRead(KrnHandle handle, void* buffer, uint32_t count) {
    InjectedFault fault = takeFault(KRN_FILE_READ);
    uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (fault.armed) {
        wanted = faultedCount(fault, wanted);
    }
    int32_t delivered = 0;
    KernelFile* file = findFile(handle);
    if (file != nullptr && buffer != nullptr && wanted > 0) {
        delivered = static_cast<int32_t>(readFile(file, static_cast<uint8_t*>(buffer), wanted));
    }
    logCall(KRN_FILE_READ, logArg(static_cast<int64_t>(handle)), logArg(buffer), logArg(count),
            delivered);
    return delivered;
}

KRN_EXPORT int32_t FLT_CALL krnFileWrite(KrnHandle handle, const void* buffer, uint32_t count) {
    InjectedFault fault = takeFault(KRN_FILE_WRITE);
    uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (fault.armed) {
        wanted = faultedCount(fault, wanted);
    }
    int32_t written = 0;
    KernelFile* file = findFile(handle);
    if (file != nullptr && buffer != nullptr && wanted > 0) {
        written =
            static_cast<int32_t>(writeFile(file, static_cast<const uint8_t*>(buffer), wanted));
    }
    logCall(KRN_FILE_WRITE, logArg(static_cast<int64_t>(handle)), logArg(buffer), logArg(count),
            written);
    return written;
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

KRN_EXPORT void* FLT_CALL krnMemAlloc(uint32_t size) {
    InjectedFault fault = takeFault(KRN_MEM_ALLOC);
    void* block = nullptr;
    if (!fault.armed && size <= KRN_MAX_COUNT) {
        // A block of 0 bytes is still a block of its own.
        block = malloc(size != 0 ? size : 1);
    }
    if (block != nullptr) {
        {
            KernelLock lock(memoryMutex);
            liveBlocks.insert(block);
        }
        countLive(LIVE_MEM_BLOCKS, 1);
        if (controlsActive()) {
            memset(block, freshBlockFill(), size);
        }
    }
    logCall(KRN_MEM_ALLOC, logArg(static_cast<int64_t>(size)), 0, 0,
            reinterpret_cast<intptr_t>(block));
    return block;
}

KRN_EXPORT int32_t FLT_CALL krnMemFree(void* block) {
    takeFault(KRN_MEM_FREE);
    const uintptr_t address = logArg(block); // a freed pointer's value is not to be used
    bool known;
    {
        KernelLock lock(memoryMutex);
        known = liveBlocks.erase(block) != 0;
    }
    if (known) {
        free(block);
        countLive(LIVE_MEM_BLOCKS, -1);
    }
    int32_t result = known ? 0 : -1;
    logCall(KRN_MEM_FREE, address, 0, 0, result);
    return result;
}

// The default palette of 8 bits per pixel: entries 0 to 251 are a colour cube
// of 6 reds, 7 greens and 6 blues (index = (red * 7 + green) * 6 + blue; levels
// spread evenly from 0 to 255: reds and blues in steps of 51, greens of 42.5
// rounded), and entries 252 to 255 are the greys 0x20, 0x60, 0xA0 and 0xE0,
// which the cube lacks. Every flag is 0. A new palette object each call; the
// caller owns it. Other depths have no default palette.
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel) {
    InjectedFault fault = takeFault(KRN_DEFAULT_PALETTE);
    FltPaletteHandle palette = nullptr;
    if (!fault.armed && bitsPerPixel == 8) {
        LogPalette logPalette{};
        logPalette.version = 0x300;
        logPalette.numEntries = 256;
        int index = 0;
        for (int red = 0; red < 6; ++red) {
            for (int green = 0; green < 7; ++green) {
                for (int blue = 0; blue < 6; ++blue) {
                    logPalette.entries[index++] = {static_cast<uint8_t>(red * 51),
                                                   static_cast<uint8_t>((green * 255 + 3) / 6),
                                                   static_cast<uint8_t>(blue * 51), 0};
                }
            }
        }
        for (uint8_t grey : {uint8_t{0x20}, uint8_t{0x60}, uint8_t{0xA0}, uint8_t{0xE0}}) {
            logPalette.entries[index++] = {grey, grey, grey, 0};
        }
        QuietCalls quiet;
        palette = createPalette(&logPalette);
    }
    logCall(KRN_DEFAULT_PALETTE, logArg(bitsPerPixel), 0, 0, reinterpret_cast<intptr_t>(palette));
    return palette;
}

KRN_EXPORT int32_t FLT_CALL krnPrepareBitmap(void* reserved, BitmapDescriptor* bitmap,
                                             int32_t flags) {
    takeFault(KRN_PREPARE_BITMAP);
    logCall(KRN_PREPARE_BITMAP, logArg(reserved), logArg(bitmap), logArg(flags), 1);
    return 1;
}

} // extern "C"
