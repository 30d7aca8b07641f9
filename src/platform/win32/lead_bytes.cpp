// SPDX-License-Identifier: MIT
// The start bytes of double-byte characters in the process's ANSI code page.
// The table is filled once, by a static initializer that the C runtime's DLL
// start-up runs when the library is loaded (before DllMain, which itself does
// nothing), and is only read afterwards. A single-byte code page has no lead
// byte ranges, so its table stays empty.
#include "filter/platform.h"

#include <windows.h>

namespace {

struct LeadByteTable {
    bool lead[256] = {};

    LeadByteTable() {
        CPINFO info;
        if (!GetCPInfo(CP_ACP, &info)) {
            return;
        }
        // Pairs of inclusive bounds, ended by a pair of zeros.
        for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
            for (int value = info.LeadByte[i]; value <= info.LeadByte[i + 1]; ++value) {
                lead[value] = true;
            }
        }
    }
};

const LeadByteTable leadByteTable;

} // namespace

bool isLeadByte(uint8_t value) {
    return leadByteTable.lead[value];
}
