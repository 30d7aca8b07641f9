/* SPDX-License-Identifier: MIT */
/* The status words: what each status code of cutflt/host.h means, for a
 * host's messages. Plain C, header only. */
#ifndef CUTFLT_STATUS_H
#define CUTFLT_STATUS_H

#include "cutflt/host.h"

#include <stdint.h>

/* The meaning of status, without its number; for a result of the host's own
 * routines, which the filter passes back unchanged, "status of the host's own
 * routine". */
static inline const char* fltStatusText(int32_t status) {
    switch (status) {
    case FLT_OK:
        return "success";
    case FLT_ERR_NO_MEMORY:
        return "out of memory";
    case FLT_ERR_BAD_ROW:
        return "a row record is empty, cut short or does not unpack";
    case FLT_ERR_FORMAT:
        return "not a valid CUT file";
    case FLT_ERR_FILE_OPEN:
        return "the file cannot be opened or created";
    case FLT_ERR_BITS_PER_PIXEL:
        return "not 8 bits per pixel";
    default:
        return "status of the host's own routine";
    }
}

#endif /* CUTFLT_STATUS_H */
