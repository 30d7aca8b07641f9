/* SPDX-License-Identifier: MIT */
/* Loads one CUT file with FreeImage (FreeImage_Load), as a process of its
 * own, for the whole-process comparison in bench/cutconv_bench.sh. Prints the
 * size it read; exits 1 when FreeImage cannot load the file.
 *   cc -O2 bench/freeimage_load.c -lfreeimage -o freeimage_load */
#include <FreeImage.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.CUT\n", argv[0]);
        return 2;
    }
    FIBITMAP* bitmap = FreeImage_Load(FIF_CUT, argv[1], 0);
    if (bitmap == NULL) {
        fprintf(stderr, "FreeImage cannot load %s\n", argv[1]);
        return 1;
    }
    printf("%u x %u\n", FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap));
    FreeImage_Unload(bitmap);
    return 0;
}
