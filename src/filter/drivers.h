/* SPDX-License-Identifier: MIT */
// The drivers that move a whole image between a CUT file and the host.
#pragma once

#include "cutflt/host.h"
#include "filter/palette_file.h"

#include <stdint.h>

// What one load holds, kept in one place so that the load guard can release
// what an abandoned load acquired, however it was abandoned. A field is null
// (0) whenever nothing of its kind is held; a holding leaves the record once
// the call that releases it has returned. The palette reader's holdings
// include the palette it made until the bitmap holds it: from then on it is
// the host's.
struct LoadState {
    const FilterLoadRequest* request;
    KrnHandle file;
    uint8_t* lineBuffer;
    uint8_t* recordBuffer;
    PaletteHoldings palette;
};

// Closes handle when it is not 0 and passes status through.
int32_t closeAndReturn(KrnHandle handle, int32_t status);

// Reads the CUT file of state.request, attaches its palette to the bitmap and
// hands every row to the row callback. Everything is released before it
// returns.
int32_t loadCutImage(LoadState& state);

// Releases what the load holds: what the palette reader holds (its file, its
// block, the palette it made), then in the load's order the line buffer, the
// record buffer, the file.
void releaseLoad(LoadState& state);

// Writes the bitmap of the request as a CUT file and its palette file.
int32_t saveCutImage(FilterSaveRequest* request);
