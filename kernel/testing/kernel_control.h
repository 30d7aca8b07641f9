/* SPDX-License-Identifier: MIT */
// Test controls of the stand-in kernel library: a call log and fault
// injection. Kept apart from the services; the filter never calls them. Only
// the kernel the tests link has them (qzcore_testing on Linux, the stand-in
// QZCORE.dll on Windows); the installed libqzcore.so does not.
//
// The log records every service call (and, on Linux, every palette and global
// memory call the stand-in serves for the platform) with its arguments and
// result, in call order, while logging is on. A fault armed for a service
// makes its nth call (counted from kctlReset, 1 first) fail.
#pragma once

#include "qzcore.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum KrnService {
    KRN_FILE_OPEN = 1,
    KRN_FILE_CLOSE,
    KRN_FILE_READ,
    KRN_FILE_WRITE,
    KRN_FILE_SEEK,
    KRN_MEM_ALLOC,
    KRN_MEM_FREE,
    KRN_DEFAULT_PALETTE,
    KRN_PREPARE_BITMAP,
    // Linux only: the platform services the stand-in serves.
    SYS_CREATE_PALETTE,
    SYS_GET_PALETTE_ENTRIES,
    SYS_DELETE_PALETTE,
    SYS_GLOBAL_ALLOC,
    SYS_GLOBAL_LOCK,
    SYS_GLOBAL_UNLOCK,
    SYS_GLOBAL_FREE,
    KRN_SERVICE_COUNT
};

struct KrnCall {
    int32_t service;   // KrnService
    uintptr_t args[3]; // arguments in order; unused ones 0; paths as their address
    intptr_t result;   // the value returned (pointers and handles as integers)
};

// With kctlFailCall's delivered argument: a read or write that delivers half
// of the count asked for, rounded down.
#define KCTL_SHORT (-1)
// With kctlFailCall's delivered argument, for any service: the call faults
// instead, before it does anything, by writing through a bad pointer. On
// Windows that is an access violation, which a guarded load takes; elsewhere
// the process ends.
#define KCTL_FAULT (-2)

// Empties the log, disarms every fault, restarts the call counts and turns
// logging on. Open files and live blocks stay as they are.
KRN_EXPORT void FLT_CALL kctlReset(void);
// Turns logging off (0) or on.
KRN_EXPORT void FLT_CALL kctlSetLogging(int32_t on);
KRN_EXPORT int32_t FLT_CALL kctlLogCount(void);
// Copies entry index of the log; returns 0 when there is no such entry.
KRN_EXPORT int32_t FLT_CALL kctlLogEntry(int32_t index, struct KrnCall* call);
// Makes the nth call of service fail: an open, allocation, palette or lock
// returns 0/null; a read or write delivers `delivered` bytes (0, a count
// below the one asked for, or KCTL_SHORT); other services ignore faults
// unless `delivered` is KCTL_FAULT. Several faults may be armed at once.
KRN_EXPORT void FLT_CALL kctlFailCall(int32_t service, int32_t nth, int32_t delivered);
// The byte that fills every new kernel memory block while the controls are in
// use: 0xCD after kctlReset, so that bytes a caller never wrote show.
KRN_EXPORT void FLT_CALL kctlSetFreshFill(int32_t byte);
// What is held right now: files opened and not closed, kernel memory blocks
// allocated and not freed; on Linux also global memory blocks and palette
// objects.
KRN_EXPORT int32_t FLT_CALL kctlOpenFiles(void);
KRN_EXPORT int32_t FLT_CALL kctlLiveMemBlocks(void);
KRN_EXPORT int32_t FLT_CALL kctlLiveGlobalBlocks(void);
KRN_EXPORT int32_t FLT_CALL kctlLivePalettes(void);

#ifdef __cplusplus
}
#endif
