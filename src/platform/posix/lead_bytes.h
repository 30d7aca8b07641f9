/* SPDX-License-Identifier: MIT */
// The lead-byte table on Linux: taken from the multibyte encoding of the
// locale in the environment when the library is loaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Replaces the table with the given start bytes (none when count is 0).
// For tests; the filter itself reads the table only.
void setLeadBytes(const uint8_t* startBytes, size_t count);

// Fills the table from the named locale ("" for the environment's). Returns
// false when the locale is not available, leaving the table empty.
bool setLeadBytesFromLocale(const char* localeName);
