// The toolkit kernel's services, the only way the filter reaches files and
// kernel memory. On Windows they come from QZCORE.dll by ordinal; on Linux from
// the stand-in kernel library. Every service takes 32-bit arguments on 32-bit
// Windows and cleans them itself.
#pragma once

#include "cutflt/host.h"

#include <stdint.h>

#if !defined(_WIN32) && defined(CUT_BUILDING_KERNEL)
#define KRN_EXPORT __attribute__((visibility("default")))
#else
#define KRN_EXPORT
#endif

// Open flags and permissions, those of the platform's low-level open.
#define KRN_OPEN_READ 0           // open an existing file for reading
#define KRN_PERMISSION_READ 0x100 //
#define KRN_OPEN_CREATE 0x302     // create or truncate, read and write
#define KRN_PERMISSION_WRITE 0x80 //

// Seek origins.
#define KRN_SEEK_START 0
#define KRN_SEEK_CURRENT 1

// Largest byte count of one read and of one allocation.
#define KRN_MAX_COUNT 65535

#ifdef __cplusplus
extern "C" {
#endif

// Returns a handle, 0 on failure.
KRN_EXPORT KrnHandle FLT_CALL krnFileOpen(const char* path, int32_t flags, int32_t permission);
KRN_EXPORT int32_t FLT_CALL krnFileClose(KrnHandle handle);
// Returns the number of bytes delivered, 0 when nothing was delivered.
KRN_EXPORT int32_t FLT_CALL krnFileRead(KrnHandle handle, void* buffer, uint32_t count);
// Returns the number of bytes written.
KRN_EXPORT int32_t FLT_CALL krnFileWrite(KrnHandle handle, const void* buffer, uint32_t count);
// Returns the new position from the start; a result below 1 is a failure.
KRN_EXPORT int32_t FLT_CALL krnFileSeek(KrnHandle handle, int32_t offset, int32_t origin);
// Returns a block of size bytes, null on failure.
KRN_EXPORT void* FLT_CALL krnMemAlloc(uint32_t size);
KRN_EXPORT int32_t FLT_CALL krnMemFree(void* block);
KRN_EXPORT FltPaletteHandle FLT_CALL krnDefaultPalette(int32_t bitsPerPixel);
KRN_EXPORT int32_t FLT_CALL krnPrepareBitmap(void* reserved, BitmapDescriptor* bitmap,
                                             int32_t flags);

#ifdef __cplusplus
}
#endif
