/* SPDX-License-Identifier: MIT */
// A plain mutex on both platforms (the Win32 thread model of MinGW has no
// std::mutex), for the stand-in kernel's own tables.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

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
