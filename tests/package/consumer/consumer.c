/* SPDX-License-Identifier: MIT */
/* A Linux host built against the installed filter (pkg-config cutflt, or
 * find_package(cutflt) and cutflt::cutflt): loads a CUT file with fltLoad
 * and a row callback, reads the entries of the palette the load hands it
 * and frees that palette through the kernel's header, and prints the rows
 * it received, the palette file the filter uses and the palette's size and
 * first and last colours. Exits 1 when the load fails or the palette cannot
 * be read or freed. */
#include <cutflt/filter.h>
#include <cutflt/host.h>
#include <cutflt/status.h>
#include <cutflt/version.h>
#include <qzcore.h>

#include <stdio.h>
#include <string.h>

/* The version is there for the preprocessor. */
#if !defined(CUTFLT_VERSION_NUMBER) || CUTFLT_VERSION_NUMBER < 100
#error "cutflt/version.h gives no version from 0.1 on"
#endif

struct Rows {
    uint32_t received;
    uint32_t width;
    int32_t height;
    int inOrder;
};

static int32_t FLT_CALL receiveRow(uintptr_t callbackContext, BitmapDescriptor* bitmap,
                                   uint8_t* line, int32_t rowFlags, uint32_t rowIndex,
                                   int32_t rowCount, uintptr_t userData) {
    struct Rows* rows = (struct Rows*)callbackContext;
    (void)bitmap;
    (void)line;
    (void)userData;
    if (rowIndex != rows->received || rowCount != 1 ||
        ((rowFlags & ROW_FLAG_FIRST) != 0) != (rowIndex == 0)) {
        rows->inOrder = 0;
    }
    rows->received++;
    return FLT_OK;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer FILE.CUT\n");
        return 2;
    }
    char palettePath[4096];
    if (!fltPalettePath(argv[1], palettePath, sizeof palettePath)) {
        strcpy(palettePath, "(none)");
    }
    struct Rows rows = {0, 0, 0, 1};
    BitmapDescriptor bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.bitsPerPixel = 8;
    FilterLoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = argv[1];
    request.bitmap = &bitmap;
    request.rowCallback = receiveRow;
    request.callbackContext = (uintptr_t)&rows;
    const int32_t status = fltLoad(&request);
    if (status != FLT_OK) {
        fprintf(stderr, "consumer: %s: %s (status %d)\n", argv[1], fltStatusText(status),
                (int)status);
        return 1;
    }
    if (bitmap.palette == NULL) {
        fprintf(stderr, "consumer: %s: no palette attached\n", argv[1]);
        return 1;
    }
    PaletteEntry entries[256];
    const uint32_t count = kernelGetPaletteEntries(bitmap.palette, 0, 256, entries);
    if (count == 0) {
        fprintf(stderr, "consumer: %s: cannot read the palette's entries\n", argv[1]);
        return 1;
    }
    if (!kernelDeletePalette(bitmap.palette)) {
        fprintf(stderr, "consumer: %s: cannot free the palette\n", argv[1]);
        return 1;
    }
    /* Freed: the handle is no palette any more. */
    if (kernelGetPaletteEntries(bitmap.palette, 0, 1, entries) != 0) {
        fprintf(stderr, "consumer: %s: the palette is still there once freed\n", argv[1]);
        return 1;
    }
    const PaletteEntry* last = &entries[count - 1];
    printf("%u rows%s, palette file %s, palette of %u entries from #%02x%02x%02x to "
           "#%02x%02x%02x, freed\n",
           rows.received, rows.inOrder ? " in order" : " OUT OF ORDER", palettePath, count,
           entries[0].red, entries[0].green, entries[0].blue, last->red, last->green, last->blue);
    return rows.inOrder ? 0 : 1;
}
