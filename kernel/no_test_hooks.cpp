// SPDX-License-Identifier: MIT
// The hooks of the installed runtime: no call is counted, faulted or logged,
// and no block is filled. The test build links testing/call_log.cpp instead.
#include "test_hooks.h"

InjectedFault takeFault(int32_t) {
    return {false, 0};
}

bool controlsActive() {
    return false;
}

uint32_t faultedCount(InjectedFault, uint32_t count) {
    return count;
}

void logCall(int32_t, uintptr_t, uintptr_t, uintptr_t, intptr_t) {}

QuietCalls::QuietCalls() = default;
QuietCalls::~QuietCalls() = default;

uint8_t freshBlockFill() {
    return 0;
}

void countLive(LiveKind, int32_t) {}
