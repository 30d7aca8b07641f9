// Outputs that are never seen half-written: each is written under a
// temporary name in its target directory and renamed into place once
// complete.
#pragma once

#include <string>

// Reads the process's umask; call once before any thread starts.
void initFileMode();

// The directory part of path, "." when it has none.
std::string directoryOf(const std::string& path);
bool pathExists(const std::string& path);

// Creates a new, empty file named ".cutconv-XXXXXX<suffix>" in target's
// directory, with the permissions a newly created file gets. Returns its
// open descriptor (the caller closes it) or -1 with error set.
int createTempFile(const std::string& target, const char* suffix, std::string& tempPath,
                   std::string& error);

// Creates the file at path, which must not exist yet. False with error set
// otherwise; errorCode receives errno.
bool createExclusive(const std::string& path, std::string& error, int& errorCode);

// Moves temp onto target. Without replace an existing target is left alone
// and the call fails. error says why, without naming target.
bool commitFile(const std::string& temp, const std::string& target, bool replace,
                std::string& error);

// The message of an errno value; safe from any thread.
std::string systemMessage(int errorCode);
