// SPDX-License-Identifier: MIT
// A filter for the converter's tests: the filter's own code with a palette
// path that names no palette file for any image, so that a test can tell a
// converter that asks the loaded filter from one that applies a rule of its
// own.
#include "cutflt/filter.h"

extern "C" __attribute__((visibility("default"))) int32_t
fltPalettePath(const char*, char* palettePath, uint32_t size) {
    if (size > 0) {
        palettePath[0] = '\0';
    }
    return 0;
}
