// SPDX-License-Identifier: MIT
// The start bytes of double-byte characters on Linux, from the multibyte
// encoding of the locale in the environment (LC_ALL, LC_CTYPE, LANG) when the
// library is loaded. The process's own locale is never changed: the encoding
// is queried through a locale object used on this thread only.
#include "platform/posix/lead_bytes.h"

#include "filter/platform.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

bool leadBytes[256];

void clearLeadBytes() {
    for (bool& lead : leadBytes) {
        lead = false;
    }
}

// A byte of 0x80 or above starts a double-byte character when the encoding
// takes it for the incomplete start of one. UTF-8 has its own multibyte
// starts, but none of them can be followed by an ASCII separator or dot, so
// it counts as having none; a single-byte encoding has none.
void fillFromLocale(locale_t locale) {
    clearLeadBytes();
    const char* codeset = nl_langinfo_l(CODESET, locale);
    if (codeset != nullptr && strcmp(codeset, "UTF-8") == 0) {
        return;
    }
    locale_t previous = uselocale(locale);
    if (MB_CUR_MAX > 1) {
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            char c = static_cast<char>(byte);
            wchar_t wide;
            mbstate_t state{};
            leadBytes[byte] = mbrtowc(&wide, &c, 1, &state) == static_cast<size_t>(-2);
        }
    }
    uselocale(previous);
}

// The name of the environment's locale for character types, as newlocale
// reads it: the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
const char* environmentLocaleName() {
    static const char* const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* variable : variables) {
        const char* value = getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

// Whether a locale name says its codeset is UTF-8 (language_TERRITORY.codeset
// @modifier, the codeset compared as the C library normalises it: letters in
// either case, punctuation ignored).
bool namesUtf8(const char* name) {
    const char* dot = strchr(name, '.');
    if (dot == nullptr) {
        return false;
    }
    char codeset[8] = {};
    size_t length = 0;
    for (const char* at = dot + 1; *at != '\0' && *at != '@'; ++at) {
        const char c = *at;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            if (length == sizeof codeset - 1) {
                return false;
            }
            codeset[length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
    }
    return strcmp(codeset, "utf8") == 0;
}

// A UTF-8 locale has no start bytes (fillFromLocale), and a table left empty
// says so without loading the locale, which took longer than the rest of the
// library's load.
struct LoadTimeTable {
    LoadTimeTable() {
        if (!namesUtf8(environmentLocaleName())) {
            setLeadBytesFromLocale("");
        }
    }
};
const LoadTimeTable loadTimeTable;

} // namespace

void setLeadBytes(const uint8_t* startBytes, size_t count) {
    clearLeadBytes();
    for (size_t i = 0; i < count; ++i) {
        leadBytes[startBytes[i]] = true;
    }
}

bool setLeadBytesFromLocale(const char* localeName) {
    locale_t locale = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) {
        clearLeadBytes();
        return false;
    }
    fillFromLocale(locale);
    freelocale(locale);
    return true;
}

bool isLeadByte(uint8_t byte) {
    return leadBytes[byte];
}
