// SPDX-License-Identifier: MIT
#include "group_commit.h"

#include <atomic>
#include <exception>
#include <system_error>

void GroupCommit::start() {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Each job commits on its own.
    }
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
        oldest_ = std::chrono::steady_clock::now();
        lock.unlock();
        room_.notify_all();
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
    auto syncSome = [&] {
        for (size_t i = next++; i < group.size(); i = next++) {
            Outcome& outcome = outcomes[i];
            outcome.ok =
                group[i].workspace.syncFiles(group[i].moves, outcome.failedTarget, outcome.error);
        }
    };
    std::vector<std::thread> helpers;
    if (outputSync()) {
        const size_t wanted = std::min<size_t>(SYNC_THREADS, group.size());
        try {
            for (size_t t = 1; t < wanted; ++t) {
                helpers.emplace_back(syncSome);
            }
        } catch (const std::system_error&) {
            // Those that started, and this thread, sync them all.
        }
    }
    syncSome();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // The names, in the order the jobs came.
    for (size_t i = 0; i < group.size(); ++i) {
        Outcome& outcome = outcomes[i];
        outcome.ok =
            outcome.ok && group[i].workspace.placeFiles(group[i].moves, group[i].replace,
                                                        outcome.failedTarget, outcome.error);
    }
    // Each folder's new entries once: a failure fails every job placed there.
    std::vector<bool> folderDone(group.size(), false);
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
            try {
                ok = pending.finished();
            } catch (const std::exception& problem) {
                reporter_.error(pending.failureName, problem.what());
            }
        }
        reporter_.workFor(Reporter::NO_JOB);
        // The job's leftovers go; the last job of a folder removes its workspace.
        Workspace leaving(std::move(pending.workspace));
        settle_(pending.job, ok);
    }
}
