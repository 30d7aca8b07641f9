// SPDX-License-Identifier: MIT
// The row decoder's kernels over whole 4096 x 4096 images (bench/images.h),
// timed without Google Benchmark so that the 32-bit Windows build can run it
// too (under Wine: build/win32/unpack_timing.exe). Median of 15 passes over
// the image, each row unpacked into one line as a load does; then the flat
// image decoded whole into a 16 MiB buffer (decodeCutImage) beside memset of
// that buffer, the passes of each in turn.
#include "format/cut_format.h"
#include "format/cut_image.h"
#include "format/unpack_kernels.h"
#include "images.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

constexpr uint32_t SIZE = 4096;
constexpr int PASSES = 15;

const char* kernelName(UnpackKernel kernel) {
    return kernel == UNPACK_PLAIN ? "plain" : kernel == UNPACK_SSE2 ? "SSE2" : "AVX2";
}

double secondsOf(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The flat image decoded whole with each kernel, and memset of the buffer,
// in rounds so that a change of load moves them alike.
void timeWholeImage() {
    const BenchImage image = makeBenchImage("flat", SIZE, SIZE);
    std::vector<uint8_t> file(CUT_HEADER_SIZE);
    writeCutHeader(file.data(), SIZE, SIZE);
    const std::vector<uint8_t> records = packBenchImage(image);
    file.insert(file.end(), records.begin(), records.end());
    std::vector<uint8_t> pixels(size_t{SIZE} * SIZE, 0);
    const UnpackKernel kernels[] = {UNPACK_AVX2, UNPACK_SSE2, UNPACK_PLAIN};
    std::vector<double> seconds[4];
    bool right[3] = {true, true, true};
    // Checked once, so that the passes find the buffer in the cache as each
    // left it.
    for (int k = 0; k < 3; ++k) {
        if (unpackKernelRuns(kernels[k])) {
            const CutDecodeResult result = decodeCutImageWith(kernels[k], file.data(), file.size(),
                                                              pixels.data(), SIZE, pixels.size());
            right[k] = result.end == CUT_DECODE_COMPLETE && pixels == image.pixels;
        }
    }
    for (int pass = 0; pass < PASSES; ++pass) {
        auto start = std::chrono::steady_clock::now();
        for (uint32_t y = 0; y < SIZE; ++y) {
            memset(pixels.data() + size_t{y} * SIZE, static_cast<int>(y & 0xFF), SIZE);
        }
        seconds[3].push_back(secondsOf(start));
        for (int k = 0; k < 3; ++k) {
            if (!unpackKernelRuns(kernels[k])) {
                continue;
            }
            start = std::chrono::steady_clock::now();
            const CutDecodeResult result = decodeCutImageWith(kernels[k], file.data(), file.size(),
                                                              pixels.data(), SIZE, pixels.size());
            seconds[k].push_back(secondsOf(start));
            right[k] &= result.end == CUT_DECODE_COMPLETE;
        }
    }
    auto rate = [](std::vector<double>& times) {
        std::sort(times.begin(), times.end());
        return double{SIZE} * SIZE / times[PASSES / 2] / 1e9;
    };
    const double memsetRate = rate(seconds[3]);
    printf("whole flat image into a 16 MiB buffer: memset %.1f GB/s\n", memsetRate);
    for (int k = 0; k < 3; ++k) {
        if (!seconds[k].empty()) {
            const double r = rate(seconds[k]);
            printf("decodeCutImage flat %-6s %6.2f GB/s %5.2f of memset%s\n",
                   kernelName(kernels[k]), r, r / memsetRate, right[k] ? "" : "  WRONG");
        }
    }
}

} // namespace

int main() {
    printf("%zu-bit build; best kernel here: %s\n", sizeof(void*) * 8,
           kernelName(bestUnpackKernel()));
    for (const char* kind : {"photo", "dithered", "flat", "noise"}) {
        const BenchImage image = makeBenchImage(kind, SIZE, SIZE);
        const std::vector<uint8_t> records = packBenchImage(image);
        size_t groups = 0;
        for (size_t k = 0; k < records.size();) {
            const uint16_t length = readWord16(records.data() + k);
            const uint8_t* row = records.data() + k + CUT_LENGTH_SIZE;
            for (size_t j = 0; j + 1 < length; ++groups) {
                j += (row[j] & 0x80) ? 2 : 1u + row[j];
            }
            k += CUT_LENGTH_SIZE + length;
        }
        std::vector<uint8_t> line(SIZE);
        for (const UnpackKernel kernel : {UNPACK_AVX2, UNPACK_SSE2, UNPACK_PLAIN}) {
            if (!unpackKernelRuns(kernel)) {
                continue;
            }
            std::vector<double> seconds;
            bool right = true;
            for (int pass = 0; pass < PASSES; ++pass) {
                const auto start = std::chrono::steady_clock::now();
                const uint8_t* record = records.data();
                for (uint32_t y = 0; y < SIZE; ++y) {
                    const uint16_t length = readWord16(record);
                    right &= unpackRowWith(kernel, length, record + CUT_LENGTH_SIZE, line.data(),
                                           SIZE) == 1;
                    record += CUT_LENGTH_SIZE + length;
                }
                seconds.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
                right &= std::equal(line.begin(), line.end(), image.pixels.end() - SIZE);
            }
            std::sort(seconds.begin(), seconds.end());
            const double median = seconds[PASSES / 2];
            printf("%-9s %-6s %6.2f GB/s %6.2f ns/group%s\n", kind, kernelName(kernel),
                   double{SIZE} * SIZE / median / 1e9, median / static_cast<double>(groups) * 1e9,
                   right ? "" : "  WRONG");
        }
    }
    timeWholeImage();
    return 0;
}
