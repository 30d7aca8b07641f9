// SPDX-License-Identifier: MIT
#include "system_errors.h"

#include "platform/posix/host_file.h"

// Passes the error number on to hostErrorText, which words it.
std::string systemMessage(int errorCode) {
    return hostErrorText(errorCode);
}
