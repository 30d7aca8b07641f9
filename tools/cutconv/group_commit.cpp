// SPDX-License-Identifier: MIT
#include "group_commit.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

// Moves finished jobs from the threads that submit them to one thread that makes them durable in
// groups. submit() queues a job in waiting_ under mutex_; run() takes up to GROUP_FILES of them
// out and calls commit() with the lock released. commit() shares the file syncs with the syncer()
// threads through onAllSyncers(), which has its own mutex and round counter, then renames, syncs
// folders and settles. Neither start() nor finish() may overlap with submit(), which reads thread_
// without a lock.
void GroupCommit::start(unsigned syncers) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Each job commits on its own.
    }
    if (!outputSync()) {
        return;
    }
    try {
        // The committing thread does a share itself, so the count starts at 1: a request for 8
        // starts 7 threads, 100 is cut to 32 and starts 31, and 0 or 1 starts none.
        for (unsigned t = 1; t < std::min(syncers, SYNC_THREADS); ++t) {
            syncers_.emplace_back([this] { syncer(); });
        }
    } catch (const std::system_error&) {
        // Those that started, and the committing thread, sync every group.
    }
}

void GroupCommit::syncer() {
    std::unique_lock lock(syncMutex_);
    // The last round served. Starting at 0 lets a thread that gets here after round 1 was
    // announced still join it, as it must: syncBusy_ already counts it.
    unsigned long done = 0;
    for (;;) {
        syncWork_.wait(lock, [&] { return syncEnding_ || syncRound_ != done; });
        if (syncEnding_) {
            return;
        }
        done = syncRound_;
        // The function stays alive while it runs here, since onAllSyncers() waits for syncBusy_ to
        // reach 0.
        const std::function<void()>* task = syncTask_;
        lock.unlock();
        (*task)();
        lock.lock();
        if (--syncBusy_ == 0) {
            syncDone_.notify_one();
        }
    }
}

void GroupCommit::onAllSyncers(const std::function<void()>& work) {
    std::lock_guard use(syncUse_);
    {
        std::lock_guard lock(syncMutex_);
        syncTask_ = &work;
        syncBusy_ = static_cast<unsigned>(syncers_.size());
        ++syncRound_;
    }
    syncWork_.notify_all();
    work();
    std::unique_lock lock(syncMutex_);
    syncDone_.wait(lock, [&] { return syncBusy_ == 0; });
    syncTask_ = nullptr;
}

void GroupCommit::submit(Pending pending) {
    if (!thread_.joinable()) {
        std::vector<Pending> one;
        one.push_back(std::move(pending));
        commit(one);
        return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return waiting_.size() < 2 * GROUP_FILES; });
    if (waiting_.empty()) {
        oldest_ = std::chrono::steady_clock::now();
    }
    waiting_.push_back(std::move(pending));
    // run() waits for two sizes: 1 ends its wait for work, GROUP_FILES its wait for a full group.
    // The sizes between need no wake-up.
    if (waiting_.size() == 1 || waiting_.size() >= GROUP_FILES) {
        arrived_.notify_one();
    }
}

void GroupCommit::finish() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    arrived_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        // The syncers end only after run() has: its last groups still need them, and
        // onAllSyncers() would wait forever for threads that had left.
        std::lock_guard lock(syncMutex_);
        syncEnding_ = true;
    }
    syncWork_.notify_all();
    for (std::thread& syncer : syncers_) {
        syncer.join();
    }
    syncers_.clear();
}

void GroupCommit::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        arrived_.wait(lock, [&] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty()) {
            return; // ending, nothing left
        }
        arrived_.wait_until(lock, oldest_ + GROUP_WAIT,
                            [&] { return ending_ || waiting_.size() >= GROUP_FILES; });
        const size_t count = std::min(waiting_.size(), GROUP_FILES);
        std::vector<Pending> group;
        group.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            group.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        // Jobs left in the queue get a fresh GROUP_WAIT from here, not from their own arrival.
        oldest_ = std::chrono::steady_clock::now();
        lock.unlock();
        room_.notify_all();
        if (outputSync() && count >= RETIRE_FILES) {
            retireWorkspaces();
        }
        commit(group);
        lock.lock();
    }
}

void GroupCommit::commit(std::vector<Pending>& group) {
    struct Outcome {
        bool ok = true;
        std::string failedTarget;
        std::string error;
    };
    std::vector<Outcome> outcomes(group.size());
    // The bytes of every file, from several threads at once.
    std::atomic<size_t> next{0};
    const std::function<void()> syncSome = [&] {
        // next++ gives each index to one thread only, so no two write the same outcome. With 3
        // jobs, 0, 1 and 2 are work and a thread that draws 3 or more stops.
        for (size_t i = next++; i < group.size(); i = next++) {
            Outcome& outcome = outcomes[i];
            outcome.ok =
                group[i].workspace.syncFiles(group[i].moves, outcome.failedTarget, outcome.error);
        }
    };
    if (outputSync()) {
        onAllSyncers(syncSome);
    }
    // The names, in the order the jobs came.
    for (size_t i = 0; i < group.size(); ++i) {
        Outcome& outcome = outcomes[i];
        // A job whose sync failed is not renamed and keeps that first error.
        outcome.ok =
            outcome.ok && group[i].workspace.placeFiles(group[i].moves, group[i].replace,
                                                        outcome.failedTarget, outcome.error);
    }
    // Each folder's new entries once: a failure fails every job placed there.
    std::vector<bool> folderDone(group.size(), false);
    // With jobs 0 and 2 in one folder and job 1 in another, job 0's sync also covers job 2, job 1
    // syncs its own folder, and job 2 is skipped.
    for (size_t i = 0; i < group.size(); ++i) {
        if (!outcomes[i].ok || folderDone[i]) {
            continue;
        }
        Outcome folder;
        folder.ok = group[i].workspace.syncFolder(folder.failedTarget, folder.error);
        for (size_t j = i; j < group.size(); ++j) {
            if (outcomes[j].ok && group[j].workspace.sameFolder(group[i].workspace)) {
                folderDone[j] = true;
                if (!folder.ok) {
                    outcomes[j] = folder;
                }
            }
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        Pending& pending = group[i];
        const Outcome& outcome = outcomes[i];
        reporter_.workFor(pending.job);
        bool ok = false;
        if (!outcome.ok) {
            reporter_.error(pending.failureName.empty() ? outcome.failedTarget
                                                        : pending.failureName,
                            outcome.error);
        } else {
            // An exception leaves ok false, so this job settles as failed and the loop goes on;
            // uncaught, it would leave the thread and end the process.
            try {
                ok = pending.finished();
            } catch (const std::exception& problem) {
                reporter_.error(pending.failureName, problem.what());
            }
        }
        reporter_.workFor(Reporter::NO_JOB);
        // The job's leftovers go; the last job of a folder removes its workspace.
        Workspace leaving(std::move(pending.workspace));
        // leaving is destroyed at the end of this pass, thus after settle_ has returned.
        settle_(pending.job, ok);
    }
}
