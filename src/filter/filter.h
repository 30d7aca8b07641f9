/* SPDX-License-Identifier: MIT */
// The filter's exported entry points.
#pragma once

#include "cutflt/host.h"

#if defined(_WIN32)
#define FLT_EXPORT
#else
// Keeps the entry points visible to the host even when the library is built with hidden symbols by
// default.
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
FLT_EXPORT int32_t FLT_CALL fltInfo(FilterInfoRequest* request);
FLT_EXPORT int32_t FLT_CALL fltLoad(FilterLoadRequest* request);
FLT_EXPORT int32_t FLT_CALL fltSave(FilterSaveRequest* request);
}
