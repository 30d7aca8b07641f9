// The row codec's kernels as the 32-bit build compiles them, under Wine:
// every decoder kernel this CPU runs against a byte-by-byte reference on
// random rows (long rows of short groups, as photographs have, and short
// ones, some cut short, overlong or badly closed), into lines that hold a
// different byte at each place, with a guard zone past the line; then every
// encoder kernel against the byte-by-byte encoder.
#include "format/cut_format.h"
#include "format/pack_kernels.h"
#include "format/unpack_kernels.h"
#include "row_cases.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using rowcases::Bytes;

constexpr size_t GUARD = 64;

} // namespace

int main() {
    std::mt19937 random(20240502);
    int checked = 0;
    int failed = 0;
    for (int round = 0; round < 20000; ++round) {
        const rowcases::RowCase c = rowcases::randomCase(random, GUARD);
        const Bytes& packed = c.packed;
        const uint16_t lineLength = c.lineLength;
        const Bytes& before = c.before;
        Bytes expected(before.begin(), before.begin() + lineLength);
        const bool good = rowcases::referenceUnpack(packed, expected) == 1;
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

    // The encoder's kernels against the byte-by-byte encoder, on rows of
    // runs of every scale and on noise, of widths up to past 64 marks' word.
    int packChecked = 0;
    for (int round = 0; round < 4000; ++round) {
        const size_t width = round % 4 == 0 ? random() % 70000 % 65536 : random() % 700;
        Bytes pixels = round % 3 == 0
                           ? Bytes(width)
                           : rowcases::runsRow(random, width, 1 + random() % 200, 1 + random() % 8);
        if (round % 3 == 0) {
            for (auto& pixel : pixels) {
                pixel = static_cast<uint8_t>(random() % (round % 2 ? 2 : 256));
            }
        }
        Bytes expected;
        const size_t expectedLength = rowcases::referencePack(pixels, expected);
        const uint32_t size = static_cast<uint32_t>(
            std::min<size_t>(maxPackedLength(static_cast<uint32_t>(width)) + 1, 65535));
        for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
            if (!packKernelRuns(kernel)) {
                continue;
            }
            Bytes packed(size + GUARD, 0xA5);
            const Bytes exact(pixels);
            uint16_t length = 0;
            const int32_t status = packRowWith(kernel, static_cast<uint32_t>(width), exact.data(),
                                               packed.data(), size, &length);
            const bool right = expectedLength < size
                                   ? status == FLT_OK && length == expectedLength &&
                                         memcmp(packed.data(), expected.data(), length) == 0
                                   : status == PACK_ERR_NO_ROOM;
            bool guardKept = true;
            for (size_t i = size; i < packed.size(); ++i) {
                guardKept = guardKept && packed[i] == 0xA5;
            }
            ++packChecked;
            if (!right || !guardKept) {
                if (++failed <= 20) {
                    printf("FAIL: pack round %d, width %zu, kernel %d: status %d, length %u, "
                           "guard %s\n",
                           round, width, static_cast<int>(kernel), status, length,
                           guardKept ? "kept" : "written");
                }
            }
        }
    }
    printf("pack kernels:");
    for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
        printf(" %d %s", static_cast<int>(kernel), packKernelRuns(kernel) ? "runs" : "absent");
    }
    printf("\n%d checked, %d failed in all\n", packChecked, failed);
    return failed == 0 ? 0 : 1;
}
