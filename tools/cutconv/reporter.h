/* SPDX-License-Identifier: MIT */
// Messages to the user: errors and warnings as "cutconv: FILE: reason" on
// stderr, verbose notes, and the batch progress bar. Safe to call from
// several threads.
#pragma once

#include "text_output.h"

#include <chrono>
#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

enum class Verbosity { quiet, normal, verbose };

class Reporter {
  public:
    explicit Reporter(Verbosity verbosity) : verbosity_(verbosity) {}

    Verbosity verbosity() const { return verbosity_; }
    void error(const std::string& file, const std::string& reason);
    void warning(const std::string& file, const std::string& reason);
    // Shown with -v only.
    void note(const std::string& text);

    // Batch order: what a thread reports while it works for job N (of
    // count, numbered from 0) is held until every job before N is settled,
    // so that each file's lines appear in input order whatever the order the
    // jobs finish in. Messages of no job are printed at once.
    void orderJobs(size_t count);
    // The calling thread's messages belong to job from now on (NO_JOB: to
    // none).
    static constexpr size_t NO_JOB = SIZE_MAX;
    void workFor(size_t job);
    // Job's messages are complete: prints those now due. Counts the job done
    // on the progress bar.
    void settle(size_t job);

    // The progress bar: drawn on stderr only when it is a terminal and the
    // verbosity is not quiet.
    void startProgress(size_t total);
    void fileStarted(const std::string& name);
    void endProgress();

  private:
    void printLine(const std::string& line);
    void printNow(const std::string& line);
    void drawBar();
    void drawBarNow();
    void clearBar();

    Verbosity verbosity_;
    std::mutex mutex_;
    bool barShown_ = false;
    size_t total_ = 0;
    size_t done_ = 0;
    std::string current_;
    std::chrono::steady_clock::time_point lastDrawn_{};
    // orderJobs: each job's held lines, whether it is settled, and the first
    // job not settled (its lines are printed as they come).
    std::vector<std::vector<std::string>> held_;
    std::vector<bool> settled_;
    size_t head_ = 0;
};
