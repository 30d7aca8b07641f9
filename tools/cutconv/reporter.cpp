// SPDX-License-Identifier: MIT
#include "reporter.h"

#include "interrupts.h"
#include "text_output.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Routes every message through Reporter::printLine, which under mutex_ either prints it or holds
// it for the calling thread's job. Batch use calls orderJobs first, then workFor on each working
// thread, and settle once a job's messages are complete; settle releases held lines in job order.
// The progress bar shares the mutex and stderr, so each printed line erases the bar and draws it
// again below.
void Reporter::error(const std::string& file, const std::string& reason) {
    // What an interrupt makes fail is no failure of the file.
    if (interruptRequested()) {
        return;
    }
    printLine("cutconv: " + (file.empty() ? std::string() : file + ": ") + reason);
}

void Reporter::warning(const std::string& file, const std::string& reason) {
    if (verbosity_ == Verbosity::quiet) {
        return;
    }
    printLine("cutconv: " + (file.empty() ? std::string() : file + ": ") + "warning: " + reason);
}

void Reporter::note(const std::string& text) {
    if (verbosity_ == Verbosity::verbose) {
        printLine("cutconv: " + text);
    }
}

namespace {

// Set by workFor for the calling thread alone, so it needs no lock; one value serves every
// Reporter that thread uses.
thread_local size_t currentJob = Reporter::NO_JOB;

} // namespace

void Reporter::printLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    const size_t job = currentJob;
    // Only jobs after head_ wait: the head job, settled ones before it and numbers beyond the
    // count print at once.
    if (job != NO_JOB && job < held_.size() && job > head_) {
        held_[job].push_back(line);
        return;
    }
    printNow(line);
}

// Takes no lock, since callers already hold mutex_, which is not recursive. Escaping happens here,
// so held lines are stored raw.
void Reporter::printNow(const std::string& line) {
    clearBar();
    fprintf(stderr, "%s\n", printable(line).c_str());
    drawBar();
}

void Reporter::orderJobs(size_t count) {
    std::lock_guard lock(mutex_);
    held_.assign(count, {});
    settled_.assign(count, false);
    head_ = 0;
}

void Reporter::workFor(size_t job) {
    currentJob = job;
}

void Reporter::settle(size_t job) {
    std::lock_guard lock(mutex_);
    if (job < settled_.size()) {
        settled_[job] = true;
        // With jobs 0 to 2, settling 2 first leaves head_ at 0. Settling 0 moves it to 1 and
        // prints job 1's held lines; settling 1 then moves it through 2 to 3, printing job 2's.
        while (head_ < settled_.size() && settled_[head_]) {
            ++head_;
            if (head_ < held_.size()) {
                for (const std::string& line : held_[head_]) {
                    printNow(line);
                }
                held_[head_].clear();
                held_[head_].shrink_to_fit();
            }
        }
    }
    ++done_;
    drawBarNow();
}

void Reporter::startProgress(size_t total) {
    std::lock_guard lock(mutex_);
    barShown_ = verbosity_ != Verbosity::quiet && isatty(STDERR_FILENO);
    total_ = total;
    done_ = 0;
    drawBar();
}

void Reporter::fileStarted(const std::string& name) {
    std::lock_guard lock(mutex_);
    current_ = name;
    drawBarNow();
}

// At most about ten redraws a second, and the last one always.
void Reporter::drawBarNow() {
    const auto now = std::chrono::steady_clock::now();
    if (done_ == total_ || now - lastDrawn_ >= std::chrono::milliseconds(100)) {
        lastDrawn_ = now;
        drawBar();
    }
}

void Reporter::endProgress() {
    std::lock_guard lock(mutex_);
    // Erase first: clearBar does nothing once barShown_ is false.
    clearBar();
    barShown_ = false;
}

void Reporter::clearBar() {
    if (barShown_) {
        fputs("\r\033[K", stderr);
    }
}

void Reporter::drawBar() {
    if (!barShown_) {
        return;
    }
    winsize size{};
    int columns = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        columns = size.ws_col;
    }
    const size_t cells = 30;
    // With 3 of 8 done, 3 * 30 / 8 gives 11 cells; a total of zero shows a full bar.
    const size_t filled = total_ ? done_ * cells / total_ : cells;
    // Appended piece by piece: gcc 12 at -O3 takes "literal" + std::string
    // for an overlapping copy (a false -Wrestrict).
    std::string line(1, '[');
    line.append(filled, '#').append(cells - filled, '.').append("] ");
    line.append(std::to_string(done_)).append("/").append(std::to_string(total_)).append(" ");
    // Keep the line inside the terminal so that \r returns to its start.
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    if (line.size() < room) {
        const size_t available = room - line.size();
        std::string name = printable(current_);
        if (name.size() > available) {
            // Keeps the name's end: with 10 bytes available, three dots and the last 7.
            name = available > 3 ? "..." + name.substr(name.size() - (available - 3)) : "";
        }
        line += name;
    }
    if (line.size() > room) {
        line.resize(room);
    }
    fprintf(stderr, "\r\033[K%s", line.c_str());
    fflush(stderr);
}
