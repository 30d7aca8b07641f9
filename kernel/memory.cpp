// SPDX-License-Identifier: MIT
// The kernel's memory blocks: the C heap, each block tracked so that one
// freed twice or never allocated is refused rather than handed to free().
#include "live_registry.h"
#include "qzcore.h"
#include "test_hooks.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The registry counts bytes as objects of their own, each noted with the size
// it was asked for, for hosts that hold a block the filter handed them.
LiveRegistry<uint8_t, uint32_t> liveBlocks(LIVE_MEM_BLOCKS);

} // namespace

extern "C" {

KRN_EXPORT void* FLT_CALL krnMemAlloc(uint32_t size) {
    InjectedFault fault = takeFault(KRN_MEM_ALLOC);
    void* block = nullptr;
    if (!fault.armed && size <= KRN_MAX_COUNT) {
        // A block of 0 bytes is still a block of its own.
        block = malloc(size != 0 ? size : 1);
    }
    if (block != nullptr) {
        liveBlocks.add(static_cast<uint8_t*>(block), size);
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
    uint8_t* known = liveBlocks.remove(block);
    free(known);
    int32_t result = known != nullptr ? 0 : -1;
    logCall(KRN_MEM_FREE, address, 0, 0, result);
    return result;
}

KRN_EXPORT uint32_t FLT_CALL kernelBlockSize(const void* block) {
    uint32_t size = 0;
    return liveBlocks.noteOf(block, size) ? size : 0;
}

} // extern "C"
