/* SPDX-License-Identifier: MIT */
// The live objects of one kind that the stand-in hands out by address
// (palette objects, global memory blocks, kernel memory blocks), so that a
// bogus, freed or deleted handle is refused instead of dereferenced. Keeps
// the live count of the test controls as it goes. Each object may carry a
// note of its own (a kernel block its size).
#pragma once

#include "kernel_lock.h"
#include "test_hooks.h"

#include <unordered_map>

template <class Object, class Note = bool> class LiveRegistry {
  public:
    explicit LiveRegistry(LiveKind kind) : kind_(kind) {}

    void add(Object* object, Note note = Note{}) {
        {
            KernelLock lock(mutex_);
            if (spareNode_.empty()) {
                live_.emplace(object, note);
            } else {
                spareNode_.key() = object;
                spareNode_.mapped() = note;
                auto added = live_.insert(std::move(spareNode_));
                spareNode_ = std::move(added.node);
            }
        }
        countLive(kind_, 1);
    }

    // The note of a live object; false when handle is none of them.
    bool noteOf(const void* handle, Note& note) {
        KernelLock lock(mutex_);
        const auto found = live_.find(static_cast<Object*>(const_cast<void*>(handle)));
        if (found == live_.end()) {
            return false;
        }
        note = found->second;
        return true;
    }

    // The object behind handle, taken out of the registry with its note (in
    // note, when given); null when handle is none of the live ones. The
    // caller releases it.
    Object* remove(const void* handle, Note* note = nullptr) {
        {
            KernelLock lock(mutex_);
            const auto found = live_.find(static_cast<Object*>(const_cast<void*>(handle)));
            if (found == live_.end()) {
                return nullptr;
            }
            if (note != nullptr) {
                *note = found->second;
            }
            spareNode_ = live_.extract(found);
        }
        countLive(kind_, -1);
        return static_cast<Object*>(const_cast<void*>(handle));
    }

    // Calls use(object) with the registry locked when handle is live, so that
    // another thread cannot release it meanwhile. Returns whether it was.
    template <class Use> bool withLive(const void* handle, Use use) {
        KernelLock lock(mutex_);
        auto* object = static_cast<Object*>(const_cast<void*>(handle));
        if (live_.count(object) == 0) {
            return false;
        }
        use(object);
        return true;
    }

  private:
    LiveKind kind_;
    KernelMutex mutex_;
    std::unordered_map<Object*, Note> live_;
    // The entry of the latest object removed, kept for the next one added:
    // a host that allocates and frees a block for every row makes no entry
    // of its own for each.
    typename std::unordered_map<Object*, Note>::node_type spareNode_;
};
