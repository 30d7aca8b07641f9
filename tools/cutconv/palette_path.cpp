#include "palette_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string palettePathFor(const std::string& imagePath) {
    const size_t rest = imagePath.size() >= 2 && imagePath[1] == ':' ? 2 : 0;
    size_t baseStart = rest;
    const size_t separator = imagePath.find_last_of("/\\");
    if (separator != std::string::npos && separator >= rest) {
        baseStart = separator + 1;
    }
    size_t baseEnd = imagePath.size();
    const size_t dot = imagePath.rfind('.');
    if (dot != std::string::npos && dot >= baseStart) {
        baseEnd = dot;
    }
    return imagePath.substr(0, baseEnd) + ".PAL";
}

static bool sameIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const unsigned char x = static_cast<unsigned char>(*a);
        const unsigned char y = static_cast<unsigned char>(*b);
        const unsigned char lx = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + 32) : x;
        const unsigned char ly = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y + 32) : y;
        if (lx != ly) {
            return false;
        }
    }
    return *a == *b;
}

std::string findForReading(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return path;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        return {};
    }
    std::string found;
    while (const dirent* entry = readdir(dir)) {
        if (sameIgnoringAsciiCase(entry->d_name, name.c_str())) {
            found = slash == std::string::npos ? entry->d_name : directory + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

PaletteFileState paletteFileState(const std::string& imagePath, std::string& foundPath) {
    const std::string palettePath = palettePathFor(imagePath);
    foundPath.clear();
    if (palettePath.size() > PALETTE_PATH_LIMIT) {
        return PaletteFileState::tooLong;
    }
    foundPath = findForReading(palettePath);
    if (foundPath.empty()) {
        return PaletteFileState::missing;
    }
    const int fd = open(foundPath.c_str(), O_RDONLY);
    if (fd < 0) {
        return PaletteFileState::missing;
    }
    unsigned char header[40];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fd, header + got, sizeof header - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof header || header[0] != 'A' || header[1] != 'H' || header[6] != 10 ||
        header[7] != 0) {
        return PaletteFileState::malformed;
    }
    return PaletteFileState::present;
}
