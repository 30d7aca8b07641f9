// The probe: the CUT header at the start of a file opened through the kernel,
// and on request a walk over every row record.
#pragma once

#include "cutflt/host.h"
#include "format/cut_format.h"

// Tests the header at the start of the file and, when walkRows is non-zero,
// walks every row record by its length without reading the packed rows.
// Returns 1 to accept, 0 to refuse. Leaves the handle where it stopped.
int probeCutFile(KrnHandle handle, CutHeader* header, int walkRows);
