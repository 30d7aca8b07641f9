/* SPDX-License-Identifier: MIT */
/*
 * qzcore_services.h: the services of the toolkit's kernel, QZCORE.dll, that
 * a host of cutflt.dll calls itself, with their ordinals. QZCORE.dll exports
 * them by ordinal only: take them with GetProcAddress(kernel,
 * MAKEINTRESOURCEA(ordinal)) into the pointer types below, or link an import
 * library made from the ordinals. Every service is __stdcall on 32-bit
 * Windows. Plain C, also before C11.
 *
 * The project's qzcore.h declares the same services as the stand-in kernel
 * serves them, with that library's extras, which the toolkit's kernel lacks;
 * this header is the toolkit kernel's part alone, as a host reaches it by
 * ordinal. The package's tests hold the two to the same signatures.
 */
#ifndef QZCORE_SERVICES_H
#define QZCORE_SERVICES_H

#include "cutflt/host.h"

#include <stdint.h>

/* Open flags and permissions, those of the C runtime's low-level open. */
#define KRN_OPEN_READ 0           /* an existing file, for reading */
#define KRN_PERMISSION_READ 0x100 /* _S_IREAD */
#define KRN_OPEN_CREATE 0x302     /* create or truncate, read and write */
#define KRN_PERMISSION_WRITE 0x80 /* _S_IWRITE */

/* Seek origins. */
#define KRN_SEEK_START 0
#define KRN_SEEK_CURRENT 1

/* The ordinals in QZCORE.dll. */
#define KRN_ORDINAL_DEFAULT_PALETTE 162
#define KRN_ORDINAL_FILE_CLOSE 188
#define KRN_ORDINAL_FILE_OPEN 189
#define KRN_ORDINAL_FILE_READ 190
#define KRN_ORDINAL_FILE_SEEK 191
#define KRN_ORDINAL_FILE_WRITE 192
#define KRN_ORDINAL_PREPARE_BITMAP 221
#define KRN_ORDINAL_MEM_ALLOC 282
#define KRN_ORDINAL_MEM_FREE 283

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a handle, 0 on failure. */
typedef KrnHandle(FLT_CALL* KrnFileOpenFunction)(const char* path, int32_t flags,
                                                 int32_t permission);
typedef int32_t(FLT_CALL* KrnFileCloseFunction)(KrnHandle handle);
/* Returns the number of bytes delivered, 0 when nothing was delivered. */
typedef int32_t(FLT_CALL* KrnFileReadFunction)(KrnHandle handle, void* buffer, uint32_t count);
/* Returns the number of bytes written. */
typedef int32_t(FLT_CALL* KrnFileWriteFunction)(KrnHandle handle, const void* buffer,
                                                uint32_t count);
/* Returns the new position from the start; a result below 1 is a failure. */
typedef int32_t(FLT_CALL* KrnFileSeekFunction)(KrnHandle handle, int32_t offset, int32_t origin);
/* Returns a block of size bytes (at most 65535), null on failure. */
typedef void*(FLT_CALL* KrnMemAllocFunction)(uint32_t size);
typedef int32_t(FLT_CALL* KrnMemFreeFunction)(void* block);
typedef FltPaletteHandle(FLT_CALL* KrnDefaultPaletteFunction)(int32_t bitsPerPixel);
typedef int32_t(FLT_CALL* KrnPrepareBitmapFunction)(void* reserved, BitmapDescriptor* bitmap,
                                                    int32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* QZCORE_SERVICES_H */
