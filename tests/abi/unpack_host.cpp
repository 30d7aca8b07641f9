// The row decoder's kernels as the 32-bit build compiles them, under Wine:
// every kernel this CPU runs against a byte-by-byte reference on random rows
// (long rows of short groups, as photographs have, and short ones, some cut
// short, overlong or badly closed), into lines that hold a different byte at
// each place, with a guard zone past the line.
#include "format/cut_format.h"
#include "format/unpack_kernels.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t GUARD = 64;

// The packed-row rules one byte at a time; false for a bad row.
bool reference(const Bytes& packed, Bytes& line) {
    const size_t length = packed.size();
    if (length == 0 || (packed[length - 1] != 0x00 && packed[length - 1] != 0x80)) {
        return false;
    }
    size_t k = 0;
    size_t i = 0;
    while (k < length - 1) {
        const uint8_t c = packed[k];
        const size_t n = c & 0x7F;
        if (c & 0x80) {
            if (k + 1 == length - 1 || n > line.size() - i) {
                return false;
            }
            memset(line.data() + i, packed[k + 1], n);
            k += 2;
        } else {
            if (k + n > length - 2 || n > line.size() - i) {
                return false;
            }
            memcpy(line.data() + i, packed.data() + k + 1, n);
            k += 1 + n;
        }
        i += n;
    }
    return true;
}

Bytes randomRow(std::mt19937& random) {
    Bytes packed;
    const int groups = static_cast<int>(random() % 2 ? random() % 400 : random() % 12);
    for (int g = 0; g < groups; ++g) {
        const uint32_t pick = random() % 16;
        const auto c = static_cast<uint8_t>(pick == 0  ? random() % 256
                                            : pick < 8 ? random() % 20
                                                       : 0x80 | (random() % 12));
        packed.push_back(c);
        for (size_t b = 0; b < ((c & 0x80) ? 1u : c); ++b) {
            packed.push_back(static_cast<uint8_t>(random()));
        }
    }
    switch (random() % 8) {
    case 0:
        packed.resize(random() % (packed.size() + 1));
        break;
    case 1:
        packed.push_back(static_cast<uint8_t>(1 + random() % 127));
        break;
    default:
        packed.push_back(random() % 2 ? 0x00 : 0x80);
    }
    return packed;
}

} // namespace

int main() {
    std::mt19937 random(20240502);
    int checked = 0;
    int failed = 0;
    for (int round = 0; round < 20000; ++round) {
        const Bytes packed = randomRow(random);
        if (packed.empty()) {
            continue;
        }
        const size_t pixels = packed.size() * 3;
        const auto lineLength = static_cast<uint16_t>(
            random() % 4 == 0 ? random() % 200 : pixels / 2 + random() % (pixels + 1));
        Bytes before(lineLength + GUARD);
        for (auto& byte : before) {
            byte = static_cast<uint8_t>(random());
        }
        Bytes expected(before.begin(), before.begin() + lineLength);
        const bool good = reference(packed, expected);
        for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
            if (!unpackKernelRuns(kernel)) {
                continue;
            }
            Bytes line(before);
            const Bytes exact(packed);
            const int result = unpackRowWith(kernel, static_cast<uint16_t>(exact.size()),
                                             exact.data(), line.data(), lineLength);
            const bool guardKept =
                memcmp(line.data() + lineLength, before.data() + lineLength, GUARD) == 0;
            const bool lineRight = !good || memcmp(line.data(), expected.data(), lineLength) == 0;
            ++checked;
            if (result != (good ? 1 : 0) || !guardKept || !lineRight) {
                if (++failed <= 10) {
                    printf("FAIL: round %d, kernel %d: result %d, guard %s, line %s\n", round,
                           static_cast<int>(kernel), result, guardKept ? "kept" : "written",
                           lineRight ? "right" : "wrong");
                }
            }
        }
    }
    printf("kernels:");
    for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
        printf(" %d %s", static_cast<int>(kernel), unpackKernelRuns(kernel) ? "runs" : "absent");
    }
    printf("\n%d checked, %d failed\n", checked, failed);
    return failed == 0 ? 0 : 1;
}
