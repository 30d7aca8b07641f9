// SPDX-License-Identifier: MIT
// The kernel's memory blocks: the C heap, each block tracked so that one
// freed twice or never allocated is refused rather than handed to free().
#include "live_registry.h"
#include "qzcore.h"
#include "test_hooks.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Each block is noted with the size it was asked for, which hosts that hold
// a block the filter handed them learn (kernelBlockSize), and the bytes it
// has, which may be more when it was a block freed before.
struct BlockNote {
    uint32_t size;
    uint32_t capacity;
};

// The registry counts bytes as objects of their own.
LiveRegistry<uint8_t, BlockNote> liveBlocks(LIVE_MEM_BLOCKS);

// The filter allocates and frees a block for every row it reads, so each
// thread keeps the largest block it freed (no block is larger than
// KRN_MAX_COUNT) for its next allocation that fits. Under AddressSanitizer
// every block is freed, so that a caller using a block after freeing it
// shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool KEEPS_SPARE = false;
#else
constexpr bool KEEPS_SPARE = true;
#endif

struct SpareBlock {
    void* block = nullptr;
    uint32_t capacity = 0;
    SpareBlock() = default;
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock() { free(block); }
};
thread_local SpareBlock spare;

// A block of at least size bytes, with the bytes it has in capacity.
void* allocateBlock(uint32_t size, uint32_t& capacity) {
    if (spare.block != nullptr && spare.capacity >= size) {
        void* block = spare.block;
        capacity = spare.capacity;
        spare.block = nullptr;
        return block;
    }
    // A block of 0 bytes is still a block of its own.
    capacity = size != 0 ? size : 1;
    return malloc(capacity);
}

void releaseBlock(void* block, uint32_t capacity) {
    if (!KEEPS_SPARE || (spare.block != nullptr && spare.capacity >= capacity)) {
        free(block);
        return;
    }
    free(spare.block);
    spare.block = block;
    spare.capacity = capacity;
}

} // namespace

extern "C" {

KRN_EXPORT void* FLT_CALL krnMemAlloc(uint32_t size) {
    InjectedFault fault = takeFault(KRN_MEM_ALLOC);
    void* block = nullptr;
    uint32_t capacity = 0;
    if (!fault.armed && size <= KRN_MAX_COUNT) {
        block = allocateBlock(size, capacity);
    }
    if (block != nullptr) {
        liveBlocks.add(static_cast<uint8_t*>(block), BlockNote{size, capacity});
        if (controlsActive()) {
            memset(block, freshBlockFill(), size);
        }
    }
    logCall(KRN_MEM_ALLOC, logArg(static_cast<int64_t>(size)), 0, 0,
            reinterpret_cast<intptr_t>(block));
    return block;
}

KRN_EXPORT int32_t FLT_CALL krnMemFree(void* block) {
    takeFault(KRN_MEM_FREE);
    const uintptr_t address = logArg(block); // a freed pointer's value is not to be used
    BlockNote note{};
    uint8_t* known = liveBlocks.remove(block, &note);
    if (known != nullptr) {
        releaseBlock(known, note.capacity);
    }
    int32_t result = known != nullptr ? 0 : -1;
    logCall(KRN_MEM_FREE, address, 0, 0, result);
    return result;
}

KRN_EXPORT uint32_t FLT_CALL kernelBlockSize(const void* block) {
    BlockNote note{};
    return liveBlocks.noteOf(block, note) ? note.size : 0;
}

} // extern "C"
