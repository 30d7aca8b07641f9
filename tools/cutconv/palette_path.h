// Where the filter looks for an image's palette file, and what it will find
// there, worked out on the converter's side for messages and for naming
// outputs.
#pragma once

#include <string>

// The companion palette path: drive, directory and base name of the image
// path followed by ".PAL". This is the filter's rule for paths whose
// directory, base name and extension each stay within 255 bytes and that
// hold no double-byte characters; UTF-8 paths qualify, since no byte of a
// multibyte UTF-8 character is a slash, backslash or dot.
std::string palettePathFor(const std::string& imagePath);

// The file the stand-in kernel opens for reading at path: path itself, or
// else a name in the same directory that differs from it only in ASCII
// letter case. Empty when there is none.
std::string findForReading(const std::string& path);

// Longest palette path the filter handles; beyond it the filter reads no
// palette file and writes none.
constexpr size_t PALETTE_PATH_LIMIT = 259;

enum class PaletteFileState {
    tooLong,   // the path is beyond the filter: it attaches the kernel's default palette
    missing,   // cannot be opened: the filter attaches the kernel's default palette
    malformed, // wrong header: the filter attaches no palette
    present,
};

// Opens the palette file that the filter would open for imagePath and tests
// its header as the filter does. foundPath receives the file's actual name.
PaletteFileState paletteFileState(const std::string& imagePath, std::string& foundPath);
