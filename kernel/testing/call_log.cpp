// SPDX-License-Identifier: MIT
// The test controls: call counts, armed faults, the call log and live counts.
// Linked only into the kernel that tests use (the static qzcore_testing on
// Linux, the stand-in QZCORE.dll on Windows), never into the installed
// runtime. Portable: the Windows stand-in compiles this file unchanged.
#include "kernel_lock.h"
#include "test_hooks.h"

#include <atomic>
#include <vector>

namespace {

struct ArmedFault {
    int32_t service;
    int32_t nth;
    int32_t delivered;
};

KernelMutex controlMutex;
// Counting starts with the first kctlReset (or armed fault): until then a
// service pays one atomic load for the controls, so hosts and benchmarks run
// at full speed.
std::atomic<bool> counting{false};
std::atomic<bool> logging{false};
constexpr uint8_t DEFAULT_FRESH_FILL = 0xCD;
std::atomic<uint8_t> freshFill{DEFAULT_FRESH_FILL};
int32_t callCounts[KRN_SERVICE_COUNT];
std::vector<ArmedFault> armedFaults;
std::vector<KrnCall> callLog;

std::atomic<int32_t> liveCounts[LIVE_KIND_COUNT];

thread_local int quietDepth = 0;

// An address no process maps, read at run time so that the write below is
// made as written.
volatile uintptr_t unmappedAddress = 16;

bool isService(int32_t service) {
    return service > 0 && service < KRN_SERVICE_COUNT;
}

} // namespace

InjectedFault takeFault(int32_t service) {
    if (!counting.load(std::memory_order_acquire) || quietDepth > 0 || !isService(service)) {
        return {false, 0};
    }
    InjectedFault taken{false, 0};
    {
        KernelLock lock(controlMutex);
        int32_t nth = ++callCounts[service];
        for (const ArmedFault& fault : armedFaults) {
            if (fault.service == service && fault.nth == nth) {
                taken = {true, fault.delivered};
                break;
            }
        }
    }
    // Outside the lock: the frames of a faulting call are abandoned, not
    // unwound, and the next call must still find the controls free.
    if (taken.armed && taken.delivered == KCTL_FAULT) {
        *reinterpret_cast<volatile uint32_t*>(unmappedAddress) = 0;
    }
    return taken;
}

bool controlsActive() {
    return counting.load(std::memory_order_acquire);
}

uint32_t faultedCount(InjectedFault fault, uint32_t count) {
    if (fault.delivered == KCTL_SHORT) {
        return count / 2;
    }
    if (fault.delivered <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(fault.delivered) < count ? static_cast<uint32_t>(fault.delivered)
                                                          : count;
}

void logCall(int32_t service, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, intptr_t result) {
    if (!logging.load(std::memory_order_acquire) || quietDepth > 0) {
        return;
    }
    KernelLock lock(controlMutex);
    callLog.push_back({service, {arg0, arg1, arg2}, result});
}

QuietCalls::QuietCalls() {
    ++quietDepth;
}
QuietCalls::~QuietCalls() {
    --quietDepth;
}

void countLive(LiveKind kind, int32_t delta) {
    liveCounts[kind].fetch_add(delta, std::memory_order_relaxed);
}

uint8_t freshBlockFill() {
    return freshFill.load(std::memory_order_acquire);
}

extern "C" {

KRN_EXPORT void FLT_CALL kctlReset(void) {
    KernelLock lock(controlMutex);
    callLog.clear();
    armedFaults.clear();
    for (int32_t& count : callCounts) {
        count = 0;
    }
    counting.store(true, std::memory_order_release);
    logging.store(true, std::memory_order_release);
    freshFill.store(DEFAULT_FRESH_FILL, std::memory_order_release);
}

KRN_EXPORT void FLT_CALL kctlSetFreshFill(int32_t byte) {
    freshFill.store(static_cast<uint8_t>(byte), std::memory_order_release);
}

KRN_EXPORT void FLT_CALL kctlSetLogging(int32_t on) {
    logging.store(on != 0, std::memory_order_release);
}

KRN_EXPORT int32_t FLT_CALL kctlLogCount(void) {
    KernelLock lock(controlMutex);
    return static_cast<int32_t>(callLog.size());
}

KRN_EXPORT int32_t FLT_CALL kctlLogEntry(int32_t index, KrnCall* call) {
    KernelLock lock(controlMutex);
    if (call == nullptr || index < 0 || static_cast<size_t>(index) >= callLog.size()) {
        return 0;
    }
    *call = callLog[static_cast<size_t>(index)];
    return 1;
}

KRN_EXPORT void FLT_CALL kctlFailCall(int32_t service, int32_t nth, int32_t delivered) {
    if (!isService(service) || nth < 1) {
        return;
    }
    KernelLock lock(controlMutex);
    armedFaults.push_back({service, nth, delivered});
    counting.store(true, std::memory_order_release);
}

KRN_EXPORT int32_t FLT_CALL kctlOpenFiles(void) {
    return liveCounts[LIVE_OPEN_FILES].load(std::memory_order_relaxed);
}

KRN_EXPORT int32_t FLT_CALL kctlLiveMemBlocks(void) {
    return liveCounts[LIVE_MEM_BLOCKS].load(std::memory_order_relaxed);
}

KRN_EXPORT int32_t FLT_CALL kctlLiveGlobalBlocks(void) {
    return liveCounts[LIVE_GLOBAL_BLOCKS].load(std::memory_order_relaxed);
}

KRN_EXPORT int32_t FLT_CALL kctlLivePalettes(void) {
    return liveCounts[LIVE_PALETTES].load(std::memory_order_relaxed);
}

} // extern "C"
