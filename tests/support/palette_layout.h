/* SPDX-License-Identifier: MIT */
// Where a palette file keeps its entries, for tests that build or check
// palette files byte by byte.
#pragma once

#include <stddef.h>

namespace testhost {

// The offset of entry i: 512-byte blocks that no entry crosses, the 40-byte
// header in front of the first block's entries.
inline size_t paletteEntryOffset(int i) {
    if (i < 78) {
        return 40 + 6 * static_cast<size_t>(i);
    }
    if (i < 163) {
        return 512 + 6 * static_cast<size_t>(i - 78);
    }
    if (i < 248) {
        return 1024 + 6 * static_cast<size_t>(i - 163);
    }
    return 1536 + 6 * static_cast<size_t>(i - 248);
}

} // namespace testhost
