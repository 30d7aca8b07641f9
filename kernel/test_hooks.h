/* SPDX-License-Identifier: MIT */
// Inside the stand-in kernel library: the hooks every service calls (call
// counting, fault injection, the call log, live counts). The test controls
// (testing/call_log.cpp, which the test build links) define them; the runtime
// that is installed links no_test_hooks.cpp instead, where they do nothing,
// so that nothing installed can make a call fail on purpose. Not part of any
// interface; the controls themselves are in testing/kernel_control.h.
#pragma once

#include "testing/kernel_control.h"

#include <stdint.h>

// An armed fault that matched this call.
struct InjectedFault {
    bool armed;        // this call is to fail
    int32_t delivered; // for a read or write: bytes to deliver, or KCTL_SHORT
};

// Counts one call of service and reports whether a fault is armed for it; a
// fault armed with KCTL_FAULT happens right here. Call it once at the start of
// every service, before the service takes a lock or acquires anything.
InjectedFault takeFault(int32_t service);

// True once the test controls are in use (after kctlReset or an armed fault).
bool controlsActive();

// Bytes a faulted read or write of count bytes delivers.
uint32_t faultedCount(InjectedFault fault, uint32_t count);

// Records a finished call while logging is on.
void logCall(int32_t service, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, intptr_t result);

// Arguments as the log stores them: signed values sign-extended, pointers as
// their address.
inline uintptr_t logArg(int64_t value) {
    return static_cast<uintptr_t>(value);
}
inline uintptr_t logArg(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// While one lives on a thread, the calls that thread makes are neither counted,
// faulted nor logged: a service built on another one (the default palette on
// the palette object) shows in the log as itself alone.
class QuietCalls {
  public:
    QuietCalls();
    ~QuietCalls();
    QuietCalls(const QuietCalls&) = delete;
    QuietCalls& operator=(const QuietCalls&) = delete;
};

// While the test controls are in use, a new kernel block is filled with this
// byte (0xCD unless kctlSetFreshFill says otherwise) rather than left as the
// heap hands it out, often zeros, so that a caller reading bytes it never
// wrote shows it.
uint8_t freshBlockFill();

// What is held right now, kept by the services.
enum LiveKind {
    LIVE_OPEN_FILES,
    LIVE_MEM_BLOCKS,
    LIVE_GLOBAL_BLOCKS,
    LIVE_PALETTES,
    LIVE_KIND_COUNT
};
void countLive(LiveKind kind, int32_t delta);
