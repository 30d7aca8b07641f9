/* SPDX-License-Identifier: MIT */
// Group commit of a batch's outputs. Making each small output durable on its
// own costs two journal commits (the file's fsync, then its folder's); a
// batch instead hands each finished job's files, still in the workspace, to
// a committing thread, which makes a group of them durable together: the
// files' fsyncs from several threads at once, so that the file system joins
// them into few journal commits, then the renames in the order the jobs were
// handed over, then one fsync of each folder the group wrote into. Only then
// is a job settled (reported written, counted converted). A group closes at
// GROUP_FILES jobs or GROUP_WAIT after its first, so a slow batch still
// shows its progress and an interrupt loses at most the outputs not yet
// committed, which it removes with the workspaces; none of them was reported.
// A group of RETIRE_FILES jobs or more retires the workspaces as it closes
// (retireWorkspaces), so that the jobs after it make their files elsewhere
// than where its files are being synced.
#pragma once

#include "output_file.h"
#include "reporter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stddef.h>
#include <string>
#include <thread>
#include <vector>

class GroupCommit {
  public:
    static constexpr size_t GROUP_FILES = 256;
    static constexpr std::chrono::milliseconds GROUP_WAIT{100};
    static constexpr size_t RETIRE_FILES = 64;
    // The threads a group's fsyncs are spread over at most, the committing
    // thread among them: each fsync of a small new file waits on a few
    // writes and a cache flush in turn, and the more of them wait at once,
    // the more the device takes together.
    static constexpr unsigned SYNC_THREADS = 32;

    // What a job hands over: its workspace with its finished files, the moves
    // that put them in place, and what to do once they are: finished reports
    // the job's warnings and notes and says whether it succeeded.
    struct Pending {
        size_t job = 0; // its number in input order (Reporter::orderJobs)
        Workspace workspace;
        std::vector<Workspace::Move> moves;
        bool replace = false;
        std::string failureName; // names the file a failed move reports; empty: the target
        std::function<bool()> finished;
    };
    // settle is called once for every job handed over, in the committing
    // thread, with whether it succeeded.
    using Settle = std::function<void(size_t job, bool ok)>;

    GroupCommit(Reporter& reporter, Settle settle) : reporter_(reporter), settle_(settle) {}
    ~GroupCommit() { finish(); }
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Starts the committing thread, and syncers - 1 threads (at most
    // SYNC_THREADS - 1) that share its fsyncs. Without it (not started, or it
    // could not start) each job is committed as it is handed over.
    void start(unsigned syncers);
    // Hands a job over; waits while two groups are already waiting.
    void submit(Pending pending);
    // Commits what is waiting and stops the thread.
    void finish();

  private:
    void run();
    void commit(std::vector<Pending>& group);
    // Runs work on this thread and on every syncing thread, and returns when
    // all have finished it.
    void onAllSyncers(const std::function<void()>& work);
    void syncer();

    Reporter& reporter_;
    Settle settle_;
    std::mutex mutex_;
    std::condition_variable arrived_; // a job, or the end
    std::condition_variable room_;    // the backlog went down
    std::deque<Pending> waiting_;
    std::chrono::steady_clock::time_point oldest_{};
    bool ending_ = false;
    std::thread thread_;

    // The threads that share a group's fsyncs with the committing thread,
    // started with it (once, before a batch holds its files open) and kept
    // for the whole run.
    std::mutex syncMutex_;
    std::condition_variable syncWork_; // a new round of work, or the end
    std::condition_variable syncDone_; // a syncing thread finished its round
    const std::function<void()>* syncTask_ = nullptr;
    unsigned long syncRound_ = 0;
    unsigned syncBusy_ = 0;
    bool syncEnding_ = false;
    std::mutex syncUse_; // one group's fsyncs at a time
    std::vector<std::thread> syncers_;
};
