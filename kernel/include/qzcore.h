/* SPDX-License-Identifier: MIT */
/*
 * qzcore.h: the toolkit kernel's interface as the stand-in kernel library
 * serves it (libqzcore.so on Linux, QZCORE.dll on Windows).
 *
 * - The nine services, the only way the filter reaches files and kernel
 *   memory. On Windows they come from QZCORE.dll by ordinal; on Linux from
 *   libqzcore.so by name. Every service takes 32-bit arguments on 32-bit
 *   Windows and cleans them itself.
 * - The palette record (LOGPALETTE, PALETTEENTRY) and, on Linux, the palette
 *   objects and movable global memory blocks that stand in for GDI32's and
 *   KERNEL32's: a Linux host reads the entries of the palette fltLoad hands
 *   it with kernelGetPaletteEntries and frees it with kernelDeletePalette.
 * - What the stand-in offers its own hosts besides the services (the name an
 *   open for reading reaches, why a file service failed, the size of a
 *   memory block). Not part of the toolkit's kernel; the filter never calls
 *   them.
 *
 * Plain C, usable from a host written in C or C++.
 */
#ifndef QZCORE_H
#define QZCORE_H

#include "cutflt/host.h"

#include <stdint.h>

#if !defined(_WIN32) && defined(CUT_BUILDING_KERNEL)
#define KRN_EXPORT __attribute__((visibility("default")))
#else
#define KRN_EXPORT
#endif

/* Open flags and permissions, those of the platform's low-level open. */
#define KRN_OPEN_READ 0           /* open an existing file for reading */
#define KRN_PERMISSION_READ 0x100 /* */
#define KRN_OPEN_CREATE 0x302     /* create or truncate, read and write */
#define KRN_PERMISSION_WRITE 0x80 /* */

/* Seek origins. */
#define KRN_SEEK_START 0
#define KRN_SEEK_CURRENT 1

/* Largest byte count of one read and of one allocation. */
#define KRN_MAX_COUNT 65535

/* PALETTEENTRY. */
typedef struct PaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t flags;
} PaletteEntry;

/* LOGPALETTE with room for 256 entries. */
typedef struct LogPalette {
    uint16_t version;
    uint16_t numEntries;
    PaletteEntry entries[256];
} LogPalette;

#ifdef __cplusplus
static_assert(sizeof(LogPalette) == 1028, "LOGPALETTE of 256 entries");
#else
_Static_assert(sizeof(LogPalette) == 1028, "LOGPALETTE of 256 entries");
#endif

/* A movable global memory block (HGLOBAL); null means none. */
typedef void* GlobalBlock;

#define GLOBAL_MOVEABLE 2

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a handle, 0 on failure. */
KRN_EXPORT KrnHandle FLT_CALL krnFileOpen(const char* path, int32_t flags, int32_t permission);
KRN_EXPORT int32_t FLT_CALL krnFileClose(KrnHandle handle);
/* Returns the number of bytes delivered, 0 when nothing was delivered. */
KRN_EXPORT int32_t FLT_CALL krnFileRead(KrnHandle handle, void* buffer, uint32_t count);
/* Returns the number of bytes written. */
KRN_EXPORT int32_t FLT_CALL krnFileWrite(KrnHandle handle, const void* buffer, uint32_t count);
/* Returns the new position from the start; a result below 1 is a failure. */
KRN_EXPORT int32_t FLT_CALL krnFileSeek(KrnHandle handle, int32_t offset, int32_t origin);
/* Returns a block of size bytes, null on failure. */
KRN_EXPORT void* FLT_CALL krnMemAlloc(uint32_t size);
KRN_EXPORT int32_t FLT_CALL krnMemFree(void* block);
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel);
KRN_EXPORT int32_t FLT_CALL krnPrepareBitmap(void* reserved, BitmapDescriptor* bitmap,
                                             int32_t flags);

#ifndef _WIN32
/* The stand-in system's palette objects, with the semantics of GDI's
 * CreatePalette (null on failure), GetPaletteEntries (copies entries from
 * start on, as many as the palette holds, and returns the number copied;
 * without an array, the number it holds) and DeleteObject. */
KRN_EXPORT FltPaletteHandle kernelCreatePalette(const LogPalette* logPalette);
KRN_EXPORT uint32_t kernelGetPaletteEntries(FltPaletteHandle palette, uint32_t start,
                                            uint32_t count, PaletteEntry* entries);
KRN_EXPORT int32_t kernelDeletePalette(FltPaletteHandle palette);

/* Its movable global memory: GlobalAlloc, GlobalLock, GlobalUnlock and
 * GlobalFree. */
KRN_EXPORT GlobalBlock kernelGlobalAlloc(uint32_t flags, uint32_t bytes);
KRN_EXPORT void* kernelGlobalLock(GlobalBlock block);
KRN_EXPORT int32_t kernelGlobalUnlock(GlobalBlock block);
KRN_EXPORT GlobalBlock kernelGlobalFree(GlobalBlock block);
#endif

/* Copies into resolved (size bytes) the path that krnFileOpen for reading
 * would open for path: path itself when it exists, or else a name in the
 * same directory that differs from its last component in ASCII letter case
 * only (the lowest such name in byte order). Returns 1, or 0 when there is
 * none or it does not fit. */
KRN_EXPORT int32_t FLT_CALL kernelResolveReadPath(const char* path, char* resolved, uint32_t size);

/* The errno value of the latest file open, read, write or seek that failed
 * on the calling thread since the previous call (0 when none did), and
 * forgets it: why a load or a save that ended in FLT_ERR_FILE_OPEN failed. */
KRN_EXPORT int32_t FLT_CALL kernelTakeFileError(void);

/* The errno value of the first write since the previous call that
 * krnFileWrite took whole on the calling thread but that did not reach its
 * file when the gathered bytes were written out later (at a later call on
 * the file or at its krnFileClose), and forgets it; 0 when none failed. A
 * filter does not look at krnFileClose's result, so a host asks after a
 * save that reported success. */
KRN_EXPORT int32_t FLT_CALL kernelTakeLostWrite(void);

/* The size asked for when the live kernel memory block that starts at block
 * was allocated; 0 when block starts none. A host that receives a block from
 * the filter (a load's line) reads no further than this. */
KRN_EXPORT uint32_t FLT_CALL kernelBlockSize(const void* block);

#ifdef __cplusplus
}
#endif

#endif /* QZCORE_H */
