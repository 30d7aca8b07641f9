// SPDX-License-Identifier: MIT
#include "output_names.h"

#include "format/cut_image.h"

#include <filesystem>

namespace fs = std::filesystem;

// Turns a path into a key, its resolved folder joined with its last name in lower case, so that
// two spellings of one place give equal strings. OutputKeys::key builds the same key but keeps
// each folder's first result under the text given. sameOutput compares last names first and
// resolves folders only when they match.
std::string asciiLowerCase(std::string text) {
    for (char& c : text) {
        c = asciiLower(c);
    }
    return text;
}

namespace {

fs::path resolvedFolder(const fs::path& folder) {
    std::error_code error;
    fs::path resolved = fs::canonical(folder, error);
    if (error) {
        // A folder that does not exist has no canonical form: "a/../b" then becomes "b" under the
        // current folder, by text alone.
        resolved = fs::absolute(folder, error).lexically_normal();
    }
    return resolved;
}

fs::path folderOf(const fs::path& given) {
    const fs::path folder = given.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

} // namespace

std::string outputKey(const std::string& path) {
    const fs::path given(path);
    return (resolvedFolder(folderOf(given)) / asciiLowerCase(given.filename().string())).string();
}

std::string OutputKeys::key(const std::string& path) {
    const fs::path given(path);
    const fs::path folder = folderOf(given);
    auto found = folders_.find(folder.string());
    if (found == folders_.end()) {
        found = folders_.emplace(folder.string(), resolvedFolder(folder).string()).first;
    }
    return (fs::path(found->second) / asciiLowerCase(given.filename().string())).string();
}

bool sameOutput(const std::string& a, const std::string& b) {
    const fs::path first(a);
    const fs::path second(b);
    return asciiLowerCase(first.filename().string()) ==
               asciiLowerCase(second.filename().string()) &&
           outputKey(a) == outputKey(b);
}
