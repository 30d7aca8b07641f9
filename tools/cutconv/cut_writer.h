/* SPDX-License-Identifier: MIT */
// The CUT files the converter writes: the filter's save, then every row
// that ends "... 00 00" closed by the single byte instead, which the filter
// and other readers of CUT alike read; then a load of the result through the
// filter that proves every pixel.
#pragma once

#include "filter_host.h"

#include <stdint.h>
#include <string>
#include <vector>

// Rewrites the CUT file at path in place: every row record whose packed row
// ends with an empty literal and a zero closing byte loses the empty
// literal. The pixels stay the same. False with error set when the file
// cannot be read or written or is not a well-formed CUT file. With
// writeBack, the rewritten bytes are handed to the disk as they are written
// (startWriteback).
bool closeRowsWithSingleByte(const std::string& path, bool writeBack, std::string& error);

// Starts writing the file at path to the disk without waiting for it, so
// that making it durable later waits less. Advice only: nothing fails.
void startWriteback(const std::string& path);

// Loads path through the filter and compares every row with rows. False
// with error set on any difference.
bool provePixels(const Filter& filter, const std::string& path, ImageRows rows, std::string& error);
