/* SPDX-License-Identifier: MIT */
// When two paths name one file as the filter's lookup sees it: the same
// folder, and last names that differ in ASCII letter case at most.
#pragma once

#include <map>
#include <string>

// text with ASCII letters in lower case, as the lookup compares names.
std::string asciiLowerCase(std::string text);

// A key equal for every spelling of the same place: the folder resolved
// (when it exists; else made absolute and normal) and the last name folded
// to lower case.
std::string outputKey(const std::string& path);

// outputKey for many paths, each folder resolved once: a batch's outputs
// share few folders.
class OutputKeys {
  public:
    std::string key(const std::string& path);

  private:
    std::map<std::string, std::string> folders_; // as given: resolved
};

// Whether a and b name one file as the lookup sees it; the folders are
// resolved only when the last names match.
bool sameOutput(const std::string& a, const std::string& b);
