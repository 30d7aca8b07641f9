/* SPDX-License-Identifier: MIT */
/*
 * A host of cutflt.dll in plain C, as a host toolkit drives the filter: it
 * loads the DLL, saves a small picture through the three row-conversion
 * routines, probes the file with fltInfo and loads it back with a row
 * callback, then checks that every pixel and colour came back.
 *
 *   cut_example.exe [FILE.CUT]        (default: EXAMPLE.CUT)
 *
 * Build it with mingw-w64 or Visual C++ (as C) and run it beside cutflt.dll
 * and QZCORE.dll:
 *
 *   i686-w64-mingw32-gcc -std=c11 -O2 -Wall -I include -o cut_example.exe \
 *       examples/cut_host.c -lgdi32
 *   cl /nologo /O2 /W4 /I include /Fe:cut_example.exe examples\cut_host.c gdi32.lib
 *
 * The filter's file handles come from the toolkit's kernel, QZCORE.dll; this
 * example takes krnFileOpen and krnFileClose from it by ordinal, as cutflt.dll
 * imports them (qzcore_services.h). Palettes are GDI palettes (HPALETTE).
 */
#include <windows.h>

#include "cutflt/host.h"
#include "cutflt/status.h"
#include "qzcore_services.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIDTH 64
#define HEIGHT 48

static uint8_t picture[HEIGHT][WIDTH];
static PALETTEENTRY colours[256];

static void makePicture(void) {
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            /* Runs of eight and a diagonal of single pixels. */
            picture[y][x] = (uint8_t)(x == y ? 255 : (x / 8 + y / 8 * 8) % 64);
        }
    }
    for (int i = 0; i < 256; ++i) {
        colours[i].peRed = (BYTE)(i * 4);
        colours[i].peGreen = (BYTE)(255 - i);
        colours[i].peBlue = (BYTE)(i * 7);
        colours[i].peFlags = 0;
    }
}

/* --- Save: the filter asks for rows through three routines. --- */

struct SaveSource {
    uint8_t row[WIDTH]; /* the buffer begin hands to the filter */
};

/* conversionArgA, which the host sets in the request, arrives by address. */
static int32_t FLT_CALL beginConversion(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                        int32_t bitsPerPixel, uintptr_t* conversionArgA,
                                        uint8_t** rowBuffer, int32_t one, uintptr_t conversionArgB,
                                        uintptr_t conversionArgC, uintptr_t* conversionExtra) {
    struct SaveSource* source = (struct SaveSource*)*conversionArgA;
    (void)bitmap;
    (void)one;
    (void)conversionArgB;
    (void)conversionArgC;
    (void)conversionExtra;
    if (bitsPerPixel != 8) {
        return FLT_ERR_BITS_PER_PIXEL;
    }
    *conversionState = (uintptr_t)source;
    *rowBuffer = source->row;
    return FLT_OK;
}

static int32_t FLT_CALL fetchRow(BitmapDescriptor* bitmap, uintptr_t conversionState,
                                 uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                 uintptr_t conversionArgA, uintptr_t conversionArgB,
                                 uintptr_t conversionArgC, uintptr_t conversionExtra) {
    (void)bitmap;
    (void)conversionState;
    (void)conversionArgA;
    (void)conversionArgB;
    (void)conversionArgC;
    (void)conversionExtra;
    if (rowIndex < 0 || rowIndex >= HEIGHT || rowCount != 1) {
        return 0; /* any status but FLT_OK ends the save with it */
    }
    memcpy(rowBuffer, picture[rowIndex], WIDTH);
    return FLT_OK;
}

static int32_t FLT_CALL endConversion(BitmapDescriptor* bitmap, uintptr_t* conversionState,
                                      uintptr_t* conversionArgA, uint8_t** rowBuffer,
                                      uintptr_t* conversionExtra) {
    (void)bitmap;
    (void)conversionArgA;
    (void)conversionExtra;
    *conversionState = 0;
    *rowBuffer = NULL;
    return FLT_OK;
}

static int32_t savePicture(FltSaveFunction fltSave, const char* path) {
    /* LOGPALETTE declares one entry; room for 256. */
    LOGPALETTE* logPalette = malloc(sizeof(LOGPALETTE) + 255 * sizeof(PALETTEENTRY));
    if (logPalette == NULL) {
        return FLT_ERR_NO_MEMORY;
    }
    logPalette->palVersion = 0x300;
    logPalette->palNumEntries = 256;
    memcpy(logPalette->palPalEntry, colours, sizeof colours);
    HPALETTE palette = CreatePalette(logPalette);
    free(logPalette);
    if (palette == NULL) {
        return FLT_ERR_NO_MEMORY;
    }

    struct SaveSource source;
    BitmapDescriptor bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = WIDTH;
    bitmap.height = HEIGHT;
    bitmap.bitsPerPixel = 8;
    bitmap.palette = palette;
    /* The request is large and mostly the host's own bytes. */
    FilterSaveRequest* request = calloc(1, sizeof *request);
    if (request == NULL) {
        DeleteObject(palette);
        return FLT_ERR_NO_MEMORY;
    }
    request->fileName = path;
    request->bitmap = &bitmap;
    request->conversionArgA = (uintptr_t)&source;
    request->beginRowConversion = beginConversion;
    request->fetchConvertedRow = fetchRow;
    request->endRowConversion = endConversion;
    const int32_t status = fltSave(request);
    free(request);
    DeleteObject(palette);
    return status;
}

/* --- Probe: fltInfo on a file the host opened with the kernel. --- */

static int32_t probe(FltInfoFunction fltInfo, HMODULE kernel, const char* path,
                     FileInfoRecord* info) {
    KrnFileOpenFunction kernelOpen = (KrnFileOpenFunction)(void (*)(void))GetProcAddress(
        kernel, MAKEINTRESOURCEA(KRN_ORDINAL_FILE_OPEN));
    KrnFileCloseFunction kernelClose = (KrnFileCloseFunction)(void (*)(void))GetProcAddress(
        kernel, MAKEINTRESOURCEA(KRN_ORDINAL_FILE_CLOSE));
    if (kernelOpen == NULL || kernelClose == NULL) {
        return FLT_ERR_FILE_OPEN;
    }
    const KrnHandle handle = kernelOpen(path, KRN_OPEN_READ, KRN_PERMISSION_READ);
    if (handle == 0) {
        return FLT_ERR_FILE_OPEN;
    }
    FilterInfoRequest request;
    memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = info;
    const int32_t status = fltInfo(&request); /* fills info on success only */
    kernelClose(handle);
    return status;
}

/* --- Load: the filter hands over one row at a time, in file order. --- */

struct LoadTarget {
    uint8_t pixels[HEIGHT][WIDTH];
    uint32_t rows;
    int inOrder;
};

static int32_t FLT_CALL receiveRow(uintptr_t callbackContext, BitmapDescriptor* bitmap,
                                   uint8_t* line, int32_t rowFlags, uint32_t rowIndex,
                                   int32_t rowCount, uintptr_t userData) {
    struct LoadTarget* target = (struct LoadTarget*)callbackContext;
    (void)bitmap;
    (void)userData;
    if (rowIndex != target->rows || rowIndex >= HEIGHT || rowCount != 1 ||
        ((rowFlags & ROW_FLAG_FIRST) != 0) != (rowIndex == 0) ||
        ((rowFlags & ROW_FLAG_LAST) != 0) != (rowIndex == HEIGHT - 1)) {
        target->inOrder = 0;
        return 0; /* ends the load with this status */
    }
    memcpy(target->pixels[rowIndex], line, WIDTH); /* line is valid during the call only */
    target->rows++;
    return FLT_OK;
}

/* Why cutflt.dll did not load. "Module not found" (126) is also what Windows
 * says when the DLL is there but a DLL it imports is not: the toolkit's
 * kernel, as a rule. */
static void reportLoadFailure(DWORD error) {
    if (error == ERROR_MOD_NOT_FOUND) {
        HMODULE alone = LoadLibraryExA("cutflt.dll", NULL, LOAD_LIBRARY_AS_DATAFILE);
        if (alone != NULL) {
            FreeLibrary(alone);
            HMODULE kernel = LoadLibraryExA("QZCORE.dll", NULL, LOAD_LIBRARY_AS_DATAFILE);
            if (kernel == NULL) {
                printf("cannot load cutflt.dll: it needs QZCORE.dll, the toolkit's kernel, "
                       "which is not in the program's folder or on the DLL search path\n");
                return;
            }
            FreeLibrary(kernel);
        }
    }
    printf("cannot load cutflt.dll (error %lu)\n", (unsigned long)error);
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "EXAMPLE.CUT";
    makePicture();

    HMODULE filter = LoadLibraryA("cutflt.dll");
    if (filter == NULL) {
        reportLoadFailure(GetLastError());
        return 1;
    }
    /* The DLL brought its kernel in; its handles are the filter's handles. */
    HMODULE kernel = GetModuleHandleA("QZCORE.dll");
    FltInfoFunction fltInfo = (FltInfoFunction)(void (*)(void))GetProcAddress(filter, "fltInfo");
    FltLoadFunction fltLoad = (FltLoadFunction)(void (*)(void))GetProcAddress(filter, "fltLoad");
    FltSaveFunction fltSave = (FltSaveFunction)(void (*)(void))GetProcAddress(filter, "fltSave");
    if (kernel == NULL || fltInfo == NULL || fltLoad == NULL || fltSave == NULL) {
        printf("cutflt.dll lacks an entry point, or QZCORE.dll is not loaded\n");
        return 1;
    }

    int32_t status = savePicture(fltSave, path);
    if (status != FLT_OK) {
        printf("save %s: %s (status %d)\n", path, fltStatusText(status), (int)status);
        return 1;
    }
    printf("saved %s and its palette file, %d x %d\n", path, WIDTH, HEIGHT);

    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    status = probe(fltInfo, kernel, path, &info);
    if (status != FLT_OK) {
        printf("probe %s: %s (status %d)\n", path, fltStatusText(status), (int)status);
        return 1;
    }
    printf("fltInfo: format %d, %d x %d, %d bits per pixel, %u bytes unpacked\n", (int)info.format,
           (int)info.width, (int)info.height, (int)info.bitsPerPixel, (unsigned)info.imageBytes);

    static struct LoadTarget target;
    target.inOrder = 1;
    BitmapDescriptor bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = (uint32_t)info.width;
    bitmap.height = info.height;
    bitmap.bitsPerPixel = 8;
    FilterLoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = &bitmap;
    request.rowCallback = receiveRow;
    request.callbackContext = (uintptr_t)&target;
    status = fltLoad(&request);
    if (status != FLT_OK || !target.inOrder || target.rows != HEIGHT) {
        printf("load %s: %s (status %d), %u rows\n", path, fltStatusText(status), (int)status,
               (unsigned)target.rows);
        return 1;
    }
    /* The palette the filter attached is the host's to delete. */
    PALETTEENTRY loaded[256];
    memset(loaded, 0, sizeof loaded);
    const UINT entries = bitmap.palette ? GetPaletteEntries(bitmap.palette, 0, 256, loaded) : 0;
    if (bitmap.palette) {
        DeleteObject(bitmap.palette);
    }
    const int samePixels = memcmp(target.pixels, picture, sizeof picture) == 0;
    const int sameColours = entries == 256 && memcmp(loaded, colours, sizeof colours) == 0;
    printf("fltLoad: %u rows, pixels %s, palette of %u colours %s\n", (unsigned)target.rows,
           samePixels ? "identical" : "DIFFERENT", (unsigned)entries,
           sameColours ? "identical" : "DIFFERENT");
    return samePixels && sameColours ? 0 : 1;
}
