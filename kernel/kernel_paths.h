// What the stand-in kernel offers its own hosts (the converter, the Python
// package) besides the nine services and the test controls: the name that an
// open for reading reaches, why a file service failed, and the size of a
// memory block. Not part of the
// toolkit's kernel; the filter never calls them.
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

// The errno value of the latest file open, read, write or seek that failed on
// the calling thread since the previous call (0 when none did), and forgets
// it: why a load or a save that ended in FLT_ERR_FILE_OPEN failed.
KRN_EXPORT int32_t FLT_CALL kernelTakeFileError(void);

// The size asked for when the live kernel memory block that starts at block
// was allocated; 0 when block starts none. A host that receives a block from
// the filter (a load's line) reads no further than this.
KRN_EXPORT uint32_t FLT_CALL kernelBlockSize(const void* block);

#ifdef __cplusplus
}
#endif
