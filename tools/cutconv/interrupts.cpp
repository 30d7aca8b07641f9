// SPDX-License-Identifier: MIT
#include "interrupts.h"

#include "output_file.h"

#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::atomic<bool> interrupted{false};
constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
sigset_t interruptSignals;

// The message (when announce) and the exit; safe in a signal's handler.
[[noreturn]] void exitInterrupted(int signal, bool announce) {
    if (announce) {
        const char message[] = "cutconv: interrupted; no partial output is left\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
    }
    _exit(128 + signal);
}

[[noreturn]] void stopNow(int signal, bool announce) {
    interrupted = true;
    removeEveryWorkspace();
    exitInterrupted(signal, announce);
}

// Without workspaces there is nothing to remove, and the signal's handler
// may end the process itself. A reader that went away is no interrupt worth
// a message.
void exitOnInterrupt(int signal) {
    interrupted.store(true, std::memory_order_relaxed);
    exitInterrupted(signal, signal != SIGPIPE);
}

void* handleInterrupts(void*) {
    int signal = 0;
    while (sigwait(&interruptSignals, &signal) != 0) {
    }
    // A reader that went away is no interrupt worth a message.
    stopNow(signal, signal != SIGPIPE);
}

} // namespace

bool interruptRequested() {
    return interrupted.load(std::memory_order_relaxed);
}

void stopForBrokenPipe() {
    stopNow(SIGPIPE, false);
}

void startInterruptHandling(bool workspaces) {
    sigemptyset(&interruptSignals);
    for (const int signal : INTERRUPT_SIGNALS) {
        sigaddset(&interruptSignals, signal);
    }
    if (!workspaces) {
        struct sigaction action {};
        action.sa_handler = exitOnInterrupt;
        action.sa_mask = interruptSignals;
        for (const int signal : INTERRUPT_SIGNALS) {
            sigaction(signal, &action, nullptr);
        }
        return;
    }
    pthread_sigmask(SIG_BLOCK, &interruptSignals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, handleInterrupts, nullptr) != 0) {
        // Without the thread the signals keep their usual effect.
        pthread_sigmask(SIG_UNBLOCK, &interruptSignals, nullptr);
        return;
    }
    pthread_detach(thread);
}
