#include "output_names.h"

#include <filesystem>

namespace fs = std::filesystem;

std::string asciiLowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return text;
}

std::string outputKey(const std::string& path) {
    const fs::path given(path);
    const std::string name = asciiLowerCase(given.filename().string());
    fs::path folder = given.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code error;
    fs::path resolved = fs::canonical(folder, error);
    if (error) {
        resolved = fs::absolute(folder, error).lexically_normal();
    }
    return (resolved / name).string();
}
