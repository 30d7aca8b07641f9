/* A Linux host built against the installed filter (pkg-config cutflt, or
 * find_package(cutflt) and cutflt::cutflt): loads a CUT file with fltLoad
 * and a row callback and prints its size, the rows it received and the
 * palette file the filter uses. Exits 1 when the load fails. */
#include <cutflt/filter.h>
#include <cutflt/host.h>
#include <cutflt/status.h>

#include <stdio.h>
#include <string.h>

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
    printf("%u rows%s, palette file %s, palette %s\n", rows.received,
           rows.inOrder ? " in order" : " OUT OF ORDER", palettePath,
           bitmap.palette ? "attached" : "missing");
    return rows.inOrder ? 0 : 1;
}
