// SPDX-License-Identifier: MIT
// The library's entry routine. The filter needs nothing set up or torn down:
// the C runtime's start-up code around it has already run the one static
// initializer (the lead-byte table).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}
