// SPDX-License-Identifier: MIT
// Movable global memory blocks of the stand-in system, with the semantics of
// GlobalAlloc, GlobalLock, GlobalUnlock and GlobalFree: a block is reached
// through a handle, which is not the memory itself, and locking gives the
// memory. Live handles are kept in a registry so that a bogus or freed handle
// is refused instead of dereferenced.
#include "live_registry.h"
#include "qzcore.h"
#include "test_hooks.h"

#include <new>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t GLOBAL_ZEROINIT = 0x40;

// Without GLOBAL_ZEROINIT a new block holds this byte, not the zeros a fresh
// heap page would show, so that bytes never written are noticed.
constexpr uint8_t FRESH_GLOBAL_FILL = 0xCD;

struct GlobalObject {
    uint32_t bytes;
    uint32_t lockCount;
    uint8_t* memory;
};

LiveRegistry<GlobalObject> liveBlocks(LIVE_GLOBAL_BLOCKS);

} // namespace

extern "C" {

KRN_EXPORT GlobalBlock kernelGlobalAlloc(uint32_t flags, uint32_t bytes) {
    InjectedFault fault = takeFault(SYS_GLOBAL_ALLOC);
    GlobalObject* object = nullptr;
    if (!fault.armed) {
        object = new (std::nothrow) GlobalObject{bytes, 0, nullptr};
        // A block of 0 bytes still has memory of its own to lock.
        uint8_t* memory =
            object != nullptr ? static_cast<uint8_t*>(malloc(bytes != 0 ? bytes : 1)) : nullptr;
        if (memory == nullptr) {
            delete object;
            object = nullptr;
        } else {
            memset(memory, (flags & GLOBAL_ZEROINIT) ? 0 : FRESH_GLOBAL_FILL, bytes);
            object->memory = memory;
            liveBlocks.add(object);
        }
    }
    logCall(SYS_GLOBAL_ALLOC, logArg(static_cast<int64_t>(flags)),
            logArg(static_cast<int64_t>(bytes)), 0, reinterpret_cast<intptr_t>(object));
    return object;
}

KRN_EXPORT void* kernelGlobalLock(GlobalBlock block) {
    InjectedFault fault = takeFault(SYS_GLOBAL_LOCK);
    void* memory = nullptr;
    if (!fault.armed) {
        liveBlocks.withLive(block, [&](GlobalObject* object) {
            ++object->lockCount;
            memory = object->memory;
        });
    }
    logCall(SYS_GLOBAL_LOCK, logArg(block), 0, 0, reinterpret_cast<intptr_t>(memory));
    return memory;
}

// Non-zero while the block stays locked; 0 once it is unlocked, or when it
// was not locked or is no block.
KRN_EXPORT int32_t kernelGlobalUnlock(GlobalBlock block) {
    takeFault(SYS_GLOBAL_UNLOCK);
    int32_t result = 0;
    liveBlocks.withLive(block, [&](GlobalObject* object) {
        if (object->lockCount > 0) {
            --object->lockCount;
            result = object->lockCount > 0 ? 1 : 0;
        }
    });
    logCall(SYS_GLOBAL_UNLOCK, logArg(block), 0, 0, result);
    return result;
}

// Null on success; the handle itself when it is no live block. As with
// GlobalFree, a block still locked is freed all the same.
KRN_EXPORT GlobalBlock kernelGlobalFree(GlobalBlock block) {
    takeFault(SYS_GLOBAL_FREE);
    GlobalObject* object = liveBlocks.remove(block);
    if (object != nullptr) {
        free(object->memory);
        delete object;
    }
    GlobalBlock result = object != nullptr ? nullptr : block;
    logCall(SYS_GLOBAL_FREE, logArg(block), 0, 0, reinterpret_cast<intptr_t>(result));
    return result;
}

} // extern "C"
