// What the stand-in kernel offers its own hosts (the converter, the Python
// package) besides the nine services and the test controls: the name that an
// open for reading reaches. Not part of the toolkit's kernel; the filter never
// calls it.
#pragma once

#include "filter/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies into resolved (size bytes) the path that krnFileOpen for reading
// would open for path: path itself when it exists, or else a name in the same
// directory that differs from its last component in ASCII letter case only
// (the lowest such name in byte order). Returns 1, or 0 when there is none or
// it does not fit.
KRN_EXPORT int32_t FLT_CALL kernelResolveReadPath(const char* path, char* resolved, uint32_t size);

#ifdef __cplusplus
}
#endif
