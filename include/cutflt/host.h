/* SPDX-License-Identifier: MIT */
/*
 * cutflt/host.h: what a host needs to drive the CUT filter.
 *
 * The filter exports fltInfo, fltLoad and fltSave; each takes one pointer to
 * a request record owned by the host. The records below give the byte layout
 * the filter reads and writes; the reserved arrays are the host's bytes, which
 * the filter neither reads nor writes. On 32-bit builds every field is 32 bits
 * and the offsets are pinned by static assertions; on 64-bit builds the fields
 * that carry pointers, handles or host values widen to pointer size, in the
 * same order, as the Windows SDK headers do.
 *
 * Plain C, usable from a host written in C or C++.
 */
#ifndef CUTFLT_HOST_H
#define CUTFLT_HOST_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __stdcall
#else
#define FLT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by every entry point. A result of the host's own
 * routines other than FLT_OK is passed back unchanged. */
#define FLT_OK 1
#define FLT_ERR_NO_MEMORY (-1)
#define FLT_ERR_BAD_ROW (-7)
#define FLT_ERR_FORMAT (-9)
#define FLT_ERR_FILE_OPEN (-14)
#define FLT_ERR_BITS_PER_PIXEL (-27)

/* Format identifier stored in FileInfoRecord.format. */
#define CUT_FORMAT_ID 108

/* Row flags handed to the row callback. */
#define ROW_FLAGS_ALWAYS 3
#define ROW_FLAG_FIRST 4
#define ROW_FLAG_LAST 8

/* A kernel file handle; 0 means none. */
typedef uintptr_t KrnHandle;

/* A system palette handle (HPALETTE on Windows). */
typedef void* FltPaletteHandle;

typedef struct FileInfoRecord {
    int32_t format; /* CUT_FORMAT_ID */
    uint8_t reserved4[16];
    int32_t width;
    int32_t height;
    int32_t bitsPerPixel; /* always 8 */
    uint8_t reserved32[4];
    uint32_t imageBytes; /* unpacked size, rows padded to 32-bit words */
    uint8_t auxByte;
    uint8_t reserved41[19];
    int32_t auxValueA;
    int32_t auxValueB;
} FileInfoRecord;

typedef struct FilterInfoRequest {
    uint8_t reserved0[4];
    KrnHandle fileHandle;     /* opened by the host; rewound, never closed */
    FileInfoRecord* fileInfo; /* filled on success only */
} FilterInfoRequest;

typedef struct BitmapDescriptor {
    uint8_t reserved0[8];
    uint32_t width;       /* pixels per row; a save uses the low 16 bits */
    int32_t height;       /* rows; a save fetches while the row index is below it */
    int32_t bitsPerPixel; /* a save accepts 8 only */
    uint8_t reserved20[20];
    FltPaletteHandle palette; /* a load stores the companion palette here */
    int32_t prepareFlag;      /* non-zero: a save calls krnPrepareBitmap first */
} BitmapDescriptor;

/* Called once per row of a load, in file order. Return FLT_OK to continue;
 * any other value ends the load and becomes its status. The line holds the
 * header's width in bytes and is valid only during the call. */
typedef int32_t(FLT_CALL* RowCallback)(uintptr_t callbackContext, BitmapDescriptor* bitmap,
                                       uint8_t* line, int32_t rowFlags, uint32_t rowIndex,
                                       int32_t rowCount, uintptr_t userData);

/* The three row-conversion routines through which a save fetches pixels.
 * conversionState, rowBuffer and conversionExtra belong to one save; begin
 * sets them through their addresses. */
typedef int32_t(FLT_CALL* BeginRowConversion)(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                              int32_t bitsPerPixel, uintptr_t* conversionArgA,
                                              uint8_t** rowBuffer, int32_t one,
                                              uintptr_t conversionArgB, uintptr_t conversionArgC,
                                              uintptr_t* conversionExtra);
typedef int32_t(FLT_CALL* FetchConvertedRow)(BitmapDescriptor* bitmap, uintptr_t conversionState,
                                             uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                             uintptr_t conversionArgA, uintptr_t conversionArgB,
                                             uintptr_t conversionArgC, uintptr_t conversionExtra);
typedef int32_t(FLT_CALL* EndRowConversion)(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                            uintptr_t* conversionArgA, uint8_t** rowBuffer,
                                            uintptr_t* conversionExtra);

typedef struct FilterLoadRequest {
    const char* fileName; /* image path; the palette path is derived from it */
    BitmapDescriptor* bitmap;
    RowCallback rowCallback;
    uintptr_t userData; /* last argument of the callback */
    uint8_t reserved16[76];
    uintptr_t callbackContext; /* first argument of the callback */
} FilterLoadRequest;

#pragma pack(push, 1)
typedef struct FilterSaveRequest {
    const char* fileName; /* image path; the palette path is derived from it */
    BitmapDescriptor* bitmap;
    uint8_t reserved8[8];
    uintptr_t conversionArgA; /* begin and end receive its address */
    uintptr_t conversionArgB;
    uintptr_t conversionArgC;
    uint8_t reserved28[1666];
    BeginRowConversion beginRowConversion;
    EndRowConversion endRowConversion;
    FetchConvertedRow fetchConvertedRow;
} FilterSaveRequest;
#pragma pack(pop)

/* The exported entry points. */
typedef int32_t(FLT_CALL* FltInfoFunction)(FilterInfoRequest* request);
typedef int32_t(FLT_CALL* FltLoadFunction)(FilterLoadRequest* request);
typedef int32_t(FLT_CALL* FltSaveFunction)(FilterSaveRequest* request);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#include <stddef.h>
#if defined(__cplusplus)
#define FLT_ASSERT_OFFSET(record, field, offset)                                                   \
    static_assert(offsetof(record, field) == (offset), #record "." #field)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FLT_ASSERT_OFFSET(record, field, offset)                                                   \
    _Static_assert(offsetof(record, field) == (offset), #record "." #field)
#else
/* C before C11 (MSVC's C without /std:c11 among them): an array type whose
 * size is negative when the offset is wrong, as the Windows SDK's C_ASSERT. */
#define FLT_ASSERT_OFFSET(record, field, offset)                                                   \
    typedef char fltOffsetOf_##record##_##field[offsetof(record, field) == (offset) ? 1 : -1]
#endif
FLT_ASSERT_OFFSET(FilterInfoRequest, fileHandle, 4);
FLT_ASSERT_OFFSET(FilterInfoRequest, fileInfo, 8);
FLT_ASSERT_OFFSET(FileInfoRecord, format, 0);
FLT_ASSERT_OFFSET(FileInfoRecord, width, 20);
FLT_ASSERT_OFFSET(FileInfoRecord, height, 24);
FLT_ASSERT_OFFSET(FileInfoRecord, bitsPerPixel, 28);
FLT_ASSERT_OFFSET(FileInfoRecord, imageBytes, 36);
FLT_ASSERT_OFFSET(FileInfoRecord, auxByte, 40);
FLT_ASSERT_OFFSET(FileInfoRecord, auxValueA, 60);
FLT_ASSERT_OFFSET(FileInfoRecord, auxValueB, 64);
FLT_ASSERT_OFFSET(FilterLoadRequest, fileName, 0);
FLT_ASSERT_OFFSET(FilterLoadRequest, bitmap, 4);
FLT_ASSERT_OFFSET(FilterLoadRequest, rowCallback, 8);
FLT_ASSERT_OFFSET(FilterLoadRequest, userData, 12);
FLT_ASSERT_OFFSET(FilterLoadRequest, callbackContext, 92);
FLT_ASSERT_OFFSET(FilterSaveRequest, fileName, 0);
FLT_ASSERT_OFFSET(FilterSaveRequest, bitmap, 4);
FLT_ASSERT_OFFSET(FilterSaveRequest, conversionArgA, 16);
FLT_ASSERT_OFFSET(FilterSaveRequest, conversionArgB, 20);
FLT_ASSERT_OFFSET(FilterSaveRequest, conversionArgC, 24);
FLT_ASSERT_OFFSET(FilterSaveRequest, beginRowConversion, 1694);
FLT_ASSERT_OFFSET(FilterSaveRequest, endRowConversion, 1698);
FLT_ASSERT_OFFSET(FilterSaveRequest, fetchConvertedRow, 1702);
FLT_ASSERT_OFFSET(BitmapDescriptor, width, 8);
FLT_ASSERT_OFFSET(BitmapDescriptor, height, 12);
FLT_ASSERT_OFFSET(BitmapDescriptor, bitsPerPixel, 16);
FLT_ASSERT_OFFSET(BitmapDescriptor, palette, 40);
FLT_ASSERT_OFFSET(BitmapDescriptor, prepareFlag, 44);
#undef FLT_ASSERT_OFFSET
#endif

#endif /* CUTFLT_HOST_H */
