// SPDX-License-Identifier: MIT
// Throughput of the row codec over whole 4096 x 4096 images (bench/images.h),
// in bytes of pixels per second and nanoseconds per packed group, beside
// memset and memcpy of the same rows as the limit. The packed rows lie back
// to back as in a file and are unpacked into one line, as a load does; then
// the whole-image decode (decodeCutImage) of the same file into an image
// buffer, beside memset and memcpy of that buffer and beside the rows
// decoded into it as the decode did before it unpacked them in place.
#include "format/cut_format.h"
#include "format/cut_image.h"
#include "format/pack_kernels.h"
#include "format/unpack_kernels.h"
#include "images.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SIZE = 4096;

struct PackedImage {
    BenchImage image;
    std::vector<uint8_t> records; // 16-bit length, packed row; for every row
    std::vector<uint8_t> file;    // the header, then the records
    size_t groups = 0;
};

// Groups in a packed row, counted the way the decoder walks them.
size_t countGroups(const uint8_t* packed, uint16_t length) {
    size_t groups = 0;
    for (size_t k = 0; k + 1 < length; ++groups) {
        k += (packed[k] & 0x80) ? 2 : 1u + packed[k];
    }
    return groups;
}

const PackedImage& packedImage(const std::string& kind) {
    static std::map<std::string, PackedImage> images;
    auto found = images.find(kind);
    if (found != images.end()) {
        return found->second;
    }
    PackedImage& packed = images[kind];
    packed.image = makeBenchImage(kind, SIZE, SIZE);
    packed.records = packBenchImage(packed.image);
    for (size_t k = 0; k < packed.records.size();) {
        const uint16_t length = readWord16(packed.records.data() + k);
        packed.groups += countGroups(packed.records.data() + k + CUT_LENGTH_SIZE, length);
        k += CUT_LENGTH_SIZE + length;
    }
    packed.file.resize(CUT_HEADER_SIZE);
    writeCutHeader(packed.file.data(), SIZE, SIZE);
    packed.file.insert(packed.file.end(), packed.records.begin(), packed.records.end());
    return packed;
}

// The line every row goes to, on a cache line of its own block.
struct Line {
    alignas(64) uint8_t bytes[SIZE];
};

void setImageBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{SIZE} * SIZE);
}

void setGroupCounters(benchmark::State& state, const PackedImage& packed) {
    const double groups = static_cast<double>(packed.groups);
    state.counters["px/group"] = static_cast<double>(SIZE) * SIZE / groups;
    // Seconds per group, shown with an SI prefix (n for nanoseconds).
    state.counters["time/group"] = benchmark::Counter(
        groups, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void memsetImage(benchmark::State& state) {
    Line line;
    uint8_t value = 0;
    for (auto _ : state) {
        for (uint32_t y = 0; y < SIZE; ++y) {
            memset(line.bytes, value++, SIZE);
            benchmark::DoNotOptimize(line.bytes);
            benchmark::ClobberMemory();
        }
    }
    setImageBytes(state);
}

// Copies the noise image's pixels row by row: as much memory read as the
// noise image's packed rows.
void memcpyImage(benchmark::State& state) {
    const std::vector<uint8_t>& pixels = packedImage("noise").image.pixels;
    Line line;
    for (auto _ : state) {
        for (uint32_t y = 0; y < SIZE; ++y) {
            memcpy(line.bytes, pixels.data() + static_cast<size_t>(y) * SIZE, SIZE);
            benchmark::DoNotOptimize(line.bytes);
            benchmark::ClobberMemory();
        }
    }
    setImageBytes(state);
}

// Unpacks every row once and compares it with the image: false on the first
// row that fails or differs.
bool unpacksToImage(const PackedImage& packed, uint8_t* line, UnpackKernel kernel) {
    size_t k = 0;
    for (uint32_t y = 0; y < SIZE; ++y) {
        const uint16_t length = readWord16(packed.records.data() + k);
        const uint8_t* row = packed.records.data() + k + CUT_LENGTH_SIZE;
        if (unpackRowWith(kernel, length, row, line, SIZE) != 1 ||
            memcmp(line, packed.image.pixels.data() + static_cast<size_t>(y) * SIZE, SIZE) != 0) {
            return false;
        }
        k += CUT_LENGTH_SIZE + length;
    }
    return true;
}

// unpackRow itself with kernel UNPACK_BEST, else unpackRowWith the kernel.
constexpr int UNPACK_BEST = -1;

void unpackImage(benchmark::State& state, const char* kind, int kernelChoice) {
    const PackedImage& packed = packedImage(kind);
    const UnpackKernel kernel =
        kernelChoice == UNPACK_BEST ? bestUnpackKernel() : static_cast<UnpackKernel>(kernelChoice);
    if (!unpackKernelRuns(kernel)) {
        state.SkipWithError("the CPU does not run this kernel");
        return;
    }
    Line line;
    if (!unpacksToImage(packed, line.bytes, kernel)) {
        state.SkipWithError("the image does not round-trip");
        return;
    }
    const uint8_t* records = packed.records.data();
    for (auto _ : state) {
        const uint8_t* record = records;
        for (uint32_t y = 0; y < SIZE; ++y) {
            const uint16_t length = readWord16(record);
            const int result =
                kernelChoice == UNPACK_BEST
                    ? unpackRow(length, record + CUT_LENGTH_SIZE, line.bytes, SIZE)
                    : unpackRowWith(kernel, length, record + CUT_LENGTH_SIZE, line.bytes, SIZE);
            benchmark::DoNotOptimize(result);
            benchmark::ClobberMemory();
            record += CUT_LENGTH_SIZE + length;
        }
    }
    setImageBytes(state);
    setGroupCounters(state, packed);
}

// packRow itself with kernel PACK_BEST, else packRowWith the kernel.
constexpr int PACK_BEST = -1;

void packImage(benchmark::State& state, const char* kind, int kernelChoice) {
    const PackedImage& packed = packedImage(kind);
    const PackKernel kernel =
        kernelChoice == PACK_BEST ? bestPackKernel() : static_cast<PackKernel>(kernelChoice);
    if (!packKernelRuns(kernel)) {
        state.SkipWithError("the CPU does not run this kernel");
        return;
    }
    const uint8_t* pixels = packed.image.pixels.data();
    // The save driver's packed-row buffer.
    std::vector<uint8_t> buffer(packedBufferSize(SIZE));
    for (auto _ : state) {
        for (uint32_t y = 0; y < SIZE; ++y) {
            uint16_t length = 0;
            const uint8_t* row = pixels + static_cast<size_t>(y) * SIZE;
            const auto size = static_cast<uint32_t>(buffer.size());
            const int32_t status =
                kernelChoice == PACK_BEST
                    ? packRow(SIZE, row, buffer.data(), size, &length)
                    : packRowWith(kernel, SIZE, row, buffer.data(), size, &length);
            benchmark::DoNotOptimize(status);
            benchmark::ClobberMemory();
        }
    }
    setImageBytes(state);
    setGroupCounters(state, packed);
}

// The image buffer the whole-image decode writes, as a host holds it.
std::vector<uint8_t>& imageBuffer() {
    static std::vector<uint8_t> pixels(size_t{SIZE} * SIZE, 0);
    return pixels;
}

void memsetPixels(benchmark::State& state) {
    std::vector<uint8_t>& pixels = imageBuffer();
    uint8_t value = 0;
    for (auto _ : state) {
        for (uint32_t y = 0; y < SIZE; ++y) {
            memset(pixels.data() + size_t{y} * SIZE, value++, SIZE);
        }
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    setImageBytes(state);
}

void memcpyPixels(benchmark::State& state) {
    const std::vector<uint8_t>& noise = packedImage("noise").image.pixels;
    std::vector<uint8_t>& pixels = imageBuffer();
    for (auto _ : state) {
        memcpy(pixels.data(), noise.data(), pixels.size());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    setImageBytes(state);
}

// decodeCutImage of the whole file into the image buffer, checked once; with
// kernel UNPACK_BEST the decode itself, else decodeCutImageWith the kernel.
void decodeImage(benchmark::State& state, const char* kind, int kernelChoice) {
    const PackedImage& packed = packedImage(kind);
    std::vector<uint8_t>& pixels = imageBuffer();
    const UnpackKernel kernel =
        kernelChoice == UNPACK_BEST ? bestUnpackKernel() : static_cast<UnpackKernel>(kernelChoice);
    if (!unpackKernelRuns(kernel)) {
        state.SkipWithError("the CPU does not run this kernel");
        return;
    }
    auto decode = [&] {
        return kernelChoice == UNPACK_BEST
                   ? decodeCutImage(packed.file.data(), packed.file.size(), pixels.data(), SIZE,
                                    pixels.size())
                   : decodeCutImageWith(kernel, packed.file.data(), packed.file.size(),
                                        pixels.data(), SIZE, pixels.size());
    };
    const CutDecodeResult once = decode();
    if (once.end != CUT_DECODE_COMPLETE || pixels != packed.image.pixels) {
        state.SkipWithError("the image does not round-trip");
        return;
    }
    for (auto _ : state) {
        const CutDecodeResult result = decode();
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    setImageBytes(state);
    setGroupCounters(state, packed);
}

// The same image the way the decode went before: each row copied down from
// the row above, then unpackRow over it.
void decodeImageByRow(benchmark::State& state, const char* kind) {
    const PackedImage& packed = packedImage(kind);
    std::vector<uint8_t>& pixels = imageBuffer();
    for (auto _ : state) {
        const uint8_t* record = packed.records.data();
        for (uint32_t y = 0; y < SIZE; ++y) {
            uint8_t* row = pixels.data() + size_t{y} * SIZE;
            if (y == 0) {
                memset(row, 0, SIZE);
            } else {
                memcpy(row, row - SIZE, SIZE);
            }
            const uint16_t length = readWord16(record);
            const int result = unpackRow(length, record + CUT_LENGTH_SIZE, row, SIZE);
            benchmark::DoNotOptimize(result);
            record += CUT_LENGTH_SIZE + length;
        }
        benchmark::ClobberMemory();
    }
    setImageBytes(state);
    setGroupCounters(state, packed);
}

} // namespace

BENCHMARK(memsetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpyImage)->Unit(benchmark::kMillisecond);
// unpackRow as a load calls it, then each kernel on its own.
BENCHMARK_CAPTURE(unpackImage, flat, "flat", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, photo, "photo", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, dithered, "dithered", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, noise, "noise", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, photo_sse2, "photo", UNPACK_SSE2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, dithered_sse2, "dithered", UNPACK_SSE2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, photo_plain, "photo", UNPACK_PLAIN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImage, dithered_plain, "dithered", UNPACK_PLAIN)
    ->Unit(benchmark::kMillisecond);
// packRow as a save calls it, then the other kernels on their own.
BENCHMARK_CAPTURE(packImage, flat, "flat", PACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, photo, "photo", PACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, dithered, "dithered", PACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, noise, "noise", PACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, flat_sse2, "flat", PACK_SSE2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, photo_sse2, "photo", PACK_SSE2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, flat_plain, "flat", PACK_PLAIN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, photo_plain, "photo", PACK_PLAIN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(packImage, dithered_plain, "dithered", PACK_PLAIN)->Unit(benchmark::kMillisecond);

// The whole-image decode into an image buffer.
BENCHMARK(memsetPixels)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpyPixels)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImage, flat, "flat", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImage, photo, "photo", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImage, dithered, "dithered", UNPACK_BEST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImage, noise, "noise", UNPACK_BEST)->Unit(benchmark::kMillisecond);
// Rows of long runs with the other kernels: SSE2 fills each run as eight
// 16-byte stores, the plain one decodes it exactly.
BENCHMARK_CAPTURE(decodeImage, flat_sse2, "flat", UNPACK_SSE2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImage, flat_plain, "flat", UNPACK_PLAIN)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImageByRow, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImageByRow, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImageByRow, dithered, "dithered")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeImageByRow, noise, "noise")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
