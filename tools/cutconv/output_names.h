// When two paths name one file as the filter's lookup sees it: the same
// folder, and last names that differ in ASCII letter case at most.
#pragma once

#include <string>

// text with ASCII letters in lower case, as the lookup compares names.
std::string asciiLowerCase(std::string text);

// A key equal for every spelling of the same place: the folder resolved
// (when it exists; else made absolute and normal) and the last name folded
// to lower case.
std::string outputKey(const std::string& path);

inline bool sameOutput(const std::string& a, const std::string& b) {
    return outputKey(a) == outputKey(b);
}
