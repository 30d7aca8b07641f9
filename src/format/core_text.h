/* SPDX-License-Identifier: MIT */
// The format core's messages as strings, for the hosts that keep them so:
// the core writes into a buffer and says how long the whole text is; this
// grows the buffer when it was short.
#pragma once

#include <stddef.h>
#include <string>
#include <vector>

// write(out, capacity) returns the length of the whole text.
template <class Write> std::string coreText(Write&& write) {
    std::vector<char> buffer(256);
    size_t length = write(buffer.data(), buffer.size());
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = write(buffer.data(), buffer.size());
    }
    return std::string(buffer.data(), length);
}
