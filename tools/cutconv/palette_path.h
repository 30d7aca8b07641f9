// Where the filter looks for an image's palette file, for messages and for
// naming outputs. Every rule here is the library's: the path rule of the
// format core with the lead bytes the filter uses, and the stand-in kernel's
// lookup.
#pragma once

#include <string>

// The palette path the filter derives from imagePath; empty when the path
// rule refuses it (the palette path would not fit the filter's 259 bytes).
std::string palettePathFor(const std::string& imagePath);

// The file an open for reading reaches at path: path itself, or a name in the
// same directory that differs from it only in ASCII letter case, chosen as
// the kernel chooses. Empty when there is none.
std::string findForReading(const std::string& path);
