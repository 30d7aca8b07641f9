// SPDX-License-Identifier: MIT
#include "memory_budget.h"

#include <algorithm>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

// Measures how much memory and address space the process can count on, and lets threads share a
// byte budget. The measuring functions read system limits and fall back to a default, or to
// "unlimited", when there is no figure. A MemoryHold takes its share through
// MemoryBudget::acquire, which blocks until enough is free, and returns it through release from
// shrinkTo, reset or its destructor. The used count changes only under the mutex; the total is
// fixed and is read without it.
uint64_t machineMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : uint64_t{1} << 30;
    // A container's limit (cgroup v2); "max" means none.
    const char* limitFile = getenv("CUTCONV_MEMORY_MAX_FILE");
    if (FILE* limit =
            fopen(limitFile && *limitFile ? limitFile : "/sys/fs/cgroup/memory.max", "re")) {
        char text[32] = {};
        if (fgets(text, sizeof text, limit)) {
            char* end = nullptr;
            const unsigned long long value = strtoull(text, &end, 10);
            // "max" has no digits, so end stays at text and the physical figure stands. The limit
            // can only lower the result.
            if (end != text && value > 0 && value < memory) {
                memory = value;
            }
        }
        fclose(limit);
    }
    return memory;
}

namespace {

// The address space mapped now (VmSize), in bytes; 0 when unknown.
uint64_t mappedNow() {
    uint64_t size = 0;
    if (FILE* status = fopen("/proc/self/statm", "re")) {
        unsigned long long pages = 0;
        if (fscanf(status, "%llu", &pages) == 1) {
            size = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        }
        fclose(status);
    }
    return size;
}

} // namespace

uint64_t addressSpaceLeft() {
    uint64_t limit = UINT64_MAX;
    for (const int kind : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit value{};
        if (getrlimit(kind, &value) == 0 && value.rlim_cur != RLIM_INFINITY) {
            limit = std::min<uint64_t>(limit, value.rlim_cur);
        }
    }
    if (limit == UINT64_MAX) {
        return limit;
    }
    const uint64_t mapped = mappedNow();
    return limit > mapped ? limit - mapped : 0;
}

uint64_t threadMemory() {
    rlimit stack{};
    const uint64_t stackSize =
        getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
            ? static_cast<uint64_t>(stack.rlim_cur)
            : uint64_t{8} << 20;
    if (addressSpaceLeft() == UINT64_MAX) {
        return stackSize;
    }
    // Each arena reserves 64 MiB of address space: under a limit, two for all.
    static const bool fewArenas = mallopt(M_ARENA_MAX, 2) == 1;
    (void)fewArenas;
    return stackSize + (uint64_t{4} << 20);
}

bool MemoryBudget::acquire(uint64_t bytes) {
    // No release could ever make room for this request, so waiting would hang.
    if (bytes > total_) {
        return false;
    }
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ + bytes <= total_; });
    used_ += bytes;
    return true;
}

void MemoryBudget::release(uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
    }
    // Waiters want different amounts: waking just one could pick a request that still does not fit
    // while another would.
    freed_.notify_all();
}

bool MemoryHold::take(MemoryBudget* budget, uint64_t bytes) {
    // The old share goes back first, or the wait could be for itself: holding 60 of 100 and asking
    // for 60 would never end.
    reset();
    if (!budget) {
        return true;
    }
    if (!budget->acquire(bytes)) {
        return false;
    }
    budget_ = budget;
    bytes_ = bytes;
    return true;
}

void MemoryHold::shrinkTo(uint64_t bytes) {
    if (budget_ && bytes < bytes_) {
        budget_->release(bytes_ - bytes);
        bytes_ = bytes;
    }
}

void MemoryHold::reset() {
    if (budget_) {
        budget_->release(bytes_);
        budget_ = nullptr;
        bytes_ = 0;
    }
}
