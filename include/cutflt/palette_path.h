/*
 * cutflt/palette_path.h: the palette file that goes with a CUT image, named as
 * the Linux filter library (libcutflt.so) names it, for hosts that name, move
 * or list files. The filter itself opens the palette file in fltLoad and
 * writes it in fltSave; this gives the same name without touching a file.
 * cutflt.dll does not export it.
 *
 * Plain C, usable from a host written in C or C++.
 */
#ifndef CUTFLT_PALETTE_PATH_H
#define CUTFLT_PALETTE_PATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies into palettePath (size bytes) the path of the palette file for
 * imagePath: its directory and base name, the extension replaced by ".PAL",
 * with the double-byte characters of the locale's encoding kept whole.
 * Returns 1, or 0 with an empty palettePath (when size is not 0) when the
 * filter uses no palette file for the path, since the name would be longer
 * than 259 bytes, or when the name does not fit size bytes. */
int32_t fltPalettePath(const char* imagePath, char* palettePath, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* CUTFLT_PALETTE_PATH_H */
