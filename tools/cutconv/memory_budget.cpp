#include "memory_budget.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

uint64_t machineMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && pageSize > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                          : uint64_t{1} << 30;
    // A container's limit (cgroup v2); "max" means none.
    if (FILE* limit = fopen("/sys/fs/cgroup/memory.max", "re")) {
        char text[32] = {};
        if (fgets(text, sizeof text, limit)) {
            char* end = nullptr;
            const unsigned long long value = strtoull(text, &end, 10);
            if (end != text && value > 0 && value < memory) {
                memory = value;
            }
        }
        fclose(limit);
    }
    return memory;
}

bool MemoryBudget::acquire(uint64_t bytes) {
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
    freed_.notify_all();
}

bool MemoryHold::take(MemoryBudget* budget, uint64_t bytes) {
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

void MemoryHold::reset() {
    if (budget_) {
        budget_->release(bytes_);
        budget_ = nullptr;
        bytes_ = 0;
    }
}
