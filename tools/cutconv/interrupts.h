/* SPDX-License-Identifier: MIT */
// Interrupts: SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every workspace and
// end the process with 128 + the signal's number. Standard output closed by
// its reader ends the process as SIGPIPE would.
#pragma once

// Blocks the interrupt signals and starts the thread that handles them; call
// once, before any other thread starts. A run that makes no workspace
// (workspaces false) needs no thread: a handler of each signal ends it.
void startInterruptHandling(bool workspaces);

// Whether an interrupt came: long work stops early, its outputs unmade, and
// says nothing of what the interrupt made fail.
bool interruptRequested();

// Standard output's reader went away (EPIPE): removes every workspace and
// ends the process quietly with 128 + SIGPIPE, as the signal would have.
[[noreturn]] void stopForBrokenPipe();
