/* SPDX-License-Identifier: MIT */
// The probe: the CUT header at the start of a file opened through the kernel,
// and for the host's question "is this a CUT file" a walk over every row
// record as well.
#pragma once

#include "cutflt/host.h"
#include "format/cut_format.h"

// Tests the header at the start of the file. Returns 1 to accept, 0 to
// refuse; leaves the handle just after the header when it accepts.
int probeCutHeader(KrnHandle handle, CutHeader* header);

// Tests the header, then walks every row record by its length without
// reading the packed rows. Returns 1 to accept, 0 to refuse. Leaves the
// handle where it stopped.
int probeCutFile(KrnHandle handle, CutHeader* header);
