/* SPDX-License-Identifier: MIT */
// Messages to the user: errors and warnings as "cutconv: FILE: reason" on
// stderr, verbose notes, and the batch progress bar. Safe to call from
// several threads.
#pragma once

#include "text_output.h"

#include <chrono>
#include <mutex>
#include <string>

enum class Verbosity { quiet, normal, verbose };

class Reporter {
  public:
    explicit Reporter(Verbosity verbosity) : verbosity_(verbosity) {}

    Verbosity verbosity() const { return verbosity_; }
    void error(const std::string& file, const std::string& reason);
    void warning(const std::string& file, const std::string& reason);
    // Shown with -v only.
    void note(const std::string& text);

    // The progress bar: drawn on stderr only when it is a terminal and the
    // verbosity is not quiet.
    void startProgress(size_t total);
    void fileStarted(const std::string& name);
    void fileDone();
    void endProgress();

  private:
    void printLine(const std::string& line);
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
};
