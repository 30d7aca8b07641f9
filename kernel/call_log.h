// Inside the stand-in kernel library: what the services share with the test
// controls (call counting, fault injection, the call log, live counts). Not
// part of any interface; the controls themselves are in kernel_control.h.
#pragma once

#include "kernel_control.h"

#include <atomic>
#include <stdint.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

// A plain mutex on both platforms (the Win32 thread model of MinGW has no
// std::mutex).
#ifdef _WIN32
class KernelMutex {
  public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using KernelMutex = std::mutex;
#endif

class KernelLock {
  public:
    explicit KernelLock(KernelMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~KernelLock() { mutex_.unlock(); }
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;

  private:
    KernelMutex& mutex_;
};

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
