/* SPDX-License-Identifier: MIT */
// The platform's files under the stand-in kernel. Flags and permission are
// those of the C runtime's _open: 0x0001 write only, 0x0002 read and write,
// 0x0008 append, 0x0100 create, 0x0200 truncate, 0x0400 exclusive; permission
// 0x0080 lets a created file be written, 0x0100 read. Files are always binary
// and never inherited.
#pragma once

#include <stdint.h>

constexpr int32_t OPEN_ACCESS_MASK = 0x0003;
constexpr int32_t OPEN_APPEND = 0x0008;
constexpr int32_t OPEN_CREATE = 0x0100;
constexpr int32_t OPEN_TRUNCATE = 0x0200;
constexpr int32_t OPEN_EXCLUSIVE = 0x0400;
constexpr int32_t PERMISSION_WRITE = 0x0080;

// Whether the kernel gathers small writes before it writes them to the file:
// on POSIX, where each write is a system call; not on Windows, where the
// stand-in serves test hosts only.
extern const bool OS_GATHERS_WRITES;

// A descriptor, or -1.
int osOpen(const char* path, int32_t flags, int32_t permission);
// An open of a file that must exist; where names are case-sensitive, a name
// that differs in ASCII letter case only will do when the exact one is missing.
int osOpenExisting(const char* path, int32_t flags, int32_t permission);
void osClose(int descriptor);
int64_t osRead(int descriptor, void* buffer, uint32_t count);
int64_t osWrite(int descriptor, const void* buffer, uint32_t count);
int64_t osSeek(int descriptor, int64_t offset, int origin);
