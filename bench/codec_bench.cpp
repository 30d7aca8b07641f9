// Throughput of the row codec on rows of 4096 pixels, in bytes of pixels per
// second, beside memset and memcpy of a row as the limit.
#include "format/cut_format.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

namespace {

constexpr size_t WIDTH = 4096;
// The save driver's packed-row buffer: 3 x width + 1.
constexpr uint32_t PACKED_SIZE = 3 * WIDTH + 1;

using RowMaker = std::vector<uint8_t> (*)(size_t, uint32_t);

// Every buffer of a benchmark lives in one block at a fixed place: on a cache
// line, and each half a page past the one before modulo 4096. Otherwise the
// figures depend on where the heap happened to put them: a store buffer and a
// load buffer a few bytes apart modulo 4096 stall the loads (4K aliasing).
class Buffers {
  public:
    explicit Buffers(size_t count) : storage_(count * SPACING + 64) {
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        base_ = storage_.data() + ((64 - address % 64) % 64);
    }
    uint8_t* operator[](size_t index) { return base_ + index * SPACING; }

  private:
    static constexpr size_t SPACING = 4 * 4096 + 2048;
    std::vector<uint8_t> storage_;
    uint8_t* base_;
};

void setRowBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(WIDTH));
}

// Groups in a packed row, counted the way the decoder walks them.
size_t countGroups(const uint8_t* packed, uint16_t length) {
    size_t groups = 0;
    for (size_t k = 0; k + 1 < length; ++groups) {
        k += (packed[k] & 0x80) ? 2 : 1u + packed[k];
    }
    return groups;
}

void memsetRow(benchmark::State& state) {
    Buffers buffers(1);
    uint8_t* line = buffers[0];
    uint8_t value = 0;
    for (auto _ : state) {
        memset(line, value++, WIDTH);
        benchmark::DoNotOptimize(line);
        benchmark::ClobberMemory();
    }
    setRowBytes(state);
}

void memcpyRow(benchmark::State& state) {
    Buffers buffers(2);
    uint8_t* source = buffers[0];
    uint8_t* line = buffers[1];
    const std::vector<uint8_t> pixels = noiseRow(WIDTH, 3);
    memcpy(source, pixels.data(), WIDTH);
    for (auto _ : state) {
        memcpy(line, source, WIDTH);
        benchmark::DoNotOptimize(line);
        benchmark::ClobberMemory();
    }
    setRowBytes(state);
}

void unpackRowBench(benchmark::State& state, RowMaker makeRow) {
    Buffers buffers(2);
    uint8_t* packed = buffers[0];
    uint8_t* line = buffers[1];
    const std::vector<uint8_t> pixels = makeRow(WIDTH, 1);
    uint16_t length = 0;
    if (packRow(WIDTH, pixels.data(), packed, PACKED_SIZE, &length) != FLT_OK) {
        state.SkipWithError("row does not pack");
        return;
    }
    for (auto _ : state) {
        const int result = unpackRow(length, packed, line, WIDTH);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    if (memcmp(line, pixels.data(), WIDTH) != 0) {
        state.SkipWithError("row does not round-trip");
    }
    setRowBytes(state);
    state.counters["pixels/group"] =
        static_cast<double>(WIDTH) / static_cast<double>(countGroups(packed, length));
}

void packRowBench(benchmark::State& state, RowMaker makeRow) {
    Buffers buffers(2);
    uint8_t* pixels = buffers[0];
    uint8_t* packed = buffers[1];
    const std::vector<uint8_t> row = makeRow(WIDTH, 1);
    memcpy(pixels, row.data(), WIDTH);
    uint16_t length = 0;
    for (auto _ : state) {
        const int32_t status = packRow(WIDTH, pixels, packed, PACKED_SIZE, &length);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    setRowBytes(state);
    state.counters["packed bytes"] = length;
}

} // namespace

BENCHMARK(memsetRow);
BENCHMARK(memcpyRow);
BENCHMARK_CAPTURE(unpackRowBench, flat, flatRow);
BENCHMARK_CAPTURE(unpackRowBench, photo, photoRow);
BENCHMARK_CAPTURE(unpackRowBench, noise, noiseRow);
BENCHMARK_CAPTURE(packRowBench, flat, flatRow);
BENCHMARK_CAPTURE(packRowBench, photo, photoRow);
BENCHMARK_CAPTURE(packRowBench, noise, noiseRow);

BENCHMARK_MAIN();
