// The row decoder's kernels as the 32-bit build compiles them, under Wine:
// every kernel this CPU runs against a byte-by-byte reference on random rows
// (long rows of short groups, as photographs have, and short ones, some cut
// short, overlong or badly closed), into lines that hold a different byte at
// each place, with a guard zone past the line.
#include "format/cut_format.h"
#include "format/unpack_kernels.h"
#include "row_cases.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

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
    return failed == 0 ? 0 : 1;
}
