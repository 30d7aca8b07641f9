/* SPDX-License-Identifier: MIT */
// Shared by the fuzz targets: a plain reference decoder written from the
// packed-row rules, a per-process scratch directory, and the check that stops
// a run on the first wrong answer.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// Stops the run with a message; libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

namespace fuzz {

// What the reference decoder made of a packed row: whether it is well formed
// and fits, and the bytes written in order up to success or the first failure.
struct Decoded {
    bool ok;
    std::vector<uint8_t> out;
};

// Byte by byte from the rules: the last byte closes the row (0x00 or 0x80);
// before it, a count byte with the top bit set takes one value byte and
// repeats it (count & 0x7F) times, any other count byte c takes the c bytes
// after it; no group may reach into the closing byte, and no more than
// lineLength bytes may come out.
inline Decoded referenceDecode(const uint8_t* packed, size_t length, size_t lineLength) {
    Decoded d{false, {}};
    if (length == 0) {
        return d;
    }
    const size_t close = length - 1;
    if (packed[close] != 0x00 && packed[close] != 0x80) {
        return d;
    }
    size_t k = 0;
    while (k < close) {
        const uint8_t c = packed[k];
        if (c >= 0x80) {
            if (k + 1 == close) {
                return d;
            }
            for (int n = 0; n < (c & 0x7F); ++n) {
                if (d.out.size() == lineLength) {
                    return d;
                }
                d.out.push_back(packed[k + 1]);
            }
            k += 2;
        } else {
            for (size_t t = 1; t <= c; ++t) {
                if (k + t > close - 1 || d.out.size() == lineLength) {
                    return d;
                }
                d.out.push_back(packed[k + t]);
            }
            k += 1 + c;
        }
    }
    d.ok = true;
    return d;
}

// A directory of this process's own under the system's temporary directory,
// made on first use and removed (with what is in it) when the process ends.
inline const std::string& scratchDir() {
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cutflt-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        return pattern;
    }();
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remover;
    return dir;
}

// Writes bytes as the whole file at path; false when it cannot.
inline bool writeWholeFile(const std::string& path, const uint8_t* bytes, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || fwrite(bytes, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

} // namespace fuzz
