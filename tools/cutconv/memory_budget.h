/* SPDX-License-Identifier: MIT */
// Memory for images that are read whole before they are saved: a ceiling
// for one image and a budget that the images held at once share, so that
// running several files at a time never asks for more than the machine has.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdint.h>

// The default ceiling of one image: 16384 x 16384 pixels.
constexpr uint64_t DEFAULT_MAX_PIXELS = uint64_t{1} << 28;

// The machine's memory: its physical memory, or the limit of its control
// group when that is lower (/sys/fs/cgroup/memory.max, or the file named by
// CUTCONV_MEMORY_MAX_FILE, which tests use).
uint64_t machineMemory();

// The address space the process may still map (RLIMIT_AS, RLIMIT_DATA), or
// UINT64_MAX when it is not limited.
uint64_t addressSpaceLeft();

// The address space one more thread takes: its stack and its share of the
// allocator's arenas. Under an address-space limit the arenas are kept few.
uint64_t threadMemory();

class MemoryBudget {
  public:
    explicit MemoryBudget(uint64_t bytes) : total_(bytes) {}
    uint64_t total() const { return total_; }
    // Waits until bytes more can be held at once; false at once when bytes
    // exceed the whole budget.
    bool acquire(uint64_t bytes);
    void release(uint64_t bytes);

  private:
    const uint64_t total_;
    uint64_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// A share of a budget, given back when it goes.
class MemoryHold {
  public:
    MemoryHold() = default;
    ~MemoryHold() { reset(); }
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    // Holds bytes of budget (none: nothing to hold); false when they exceed it.
    bool take(MemoryBudget* budget, uint64_t bytes);
    // Gives back what is held beyond bytes, without letting go of the rest.
    void shrinkTo(uint64_t bytes);
    void reset();

  private:
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
};

struct ImageLimits {
    uint64_t maxPixels = DEFAULT_MAX_PIXELS;
    MemoryBudget* budget = nullptr; // none: no budget beyond the ceiling
};
