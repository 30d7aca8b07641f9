/* SPDX-License-Identifier: MIT */
/*
 * cutflt/filter.h: the filter's functions for a Linux host that links
 * libcutflt.so (pkg-config cutflt, or find_package(cutflt) and
 * cutflt::cutflt): the three entry points, which take the records of
 * cutflt/host.h, and the name of the palette file the filter uses.
 *
 * A host of cutflt.dll finds the entry points with GetProcAddress instead,
 * by name or ordinal (fltInfo 100, fltLoad 101, fltSave 102); the DLL does
 * not export fltPalettePath.
 *
 * Plain C, usable from a host written in C or C++.
 */
#ifndef CUTFLT_FILTER_H
#define CUTFLT_FILTER_H

#include "cutflt/host.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t FLT_CALL fltInfo(FilterInfoRequest* request);
int32_t FLT_CALL fltLoad(FilterLoadRequest* request);
int32_t FLT_CALL fltSave(FilterSaveRequest* request);

/* Copies into palettePath (size bytes) the path of the palette file that the
 * filter opens in fltLoad and writes in fltSave for imagePath: its directory
 * and base name, the extension replaced by ".PAL", with the double-byte
 * characters of the locale's encoding kept whole. Touches no file. Returns 1,
 * or 0 with an empty palettePath (when size is not 0) when the filter uses no
 * palette file for the path, since the name would be longer than 259 bytes,
 * or when the name does not fit size bytes. */
int32_t fltPalettePath(const char* imagePath, char* palettePath, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* CUTFLT_FILTER_H */
