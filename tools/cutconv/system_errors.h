/* SPDX-License-Identifier: MIT */
// System errors in words, for messages.
#pragma once

#include <string>

// The message of an errno value; safe from any thread.
std::string systemMessage(int errorCode);
