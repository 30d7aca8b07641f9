// Whole-file loads and saves through the entry points and the stand-in
// kernel, on 4096 x 4096 images of three kinds, against unpacking the same
// packed rows in memory.
//
//   transfer_bench [benchmark flags]        throughput
//   transfer_bench --make FILE KIND HEIGHT  writes a 4096-wide image
//   transfer_bench --peak-load FILE         loads it, prints the peak RSS in KiB
#include "filter/filter.h"
#include "filter/platform.h"
#include "format/cut_format.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4096;
constexpr int32_t kHeight = 4096;
constexpr size_t kDistinctRows = 64;

using RowMaker = std::vector<uint8_t> (*)(size_t, uint32_t);

RowMaker rowMaker(const std::string& kind) {
    return kind == "flat" ? flatRow : kind == "photo" ? photoRow : noiseRow;
}

// The rows of an image: row y is rows[y % kDistinctRows].
std::vector<std::vector<uint8_t>> distinctRows(RowMaker make) {
    std::vector<std::vector<uint8_t>> rows;
    for (size_t i = 0; i < kDistinctRows; ++i) {
        rows.push_back(make(kWidth, static_cast<uint32_t>(i * 7 + 1)));
    }
    return rows;
}

// A host that hands out rows for a save.
struct SaveSource {
    const std::vector<std::vector<uint8_t>>* rows;
    std::vector<uint8_t> rowMemory = std::vector<uint8_t>(kWidth);
};
SaveSource* currentSource = nullptr;

int32_t FLT_CALL beginRows(BitmapDescriptor*, uintptr_t*, int32_t, uintptr_t*, uint8_t** rowBuffer,
                           int32_t, uintptr_t, uintptr_t, uintptr_t*) {
    *rowBuffer = currentSource->rowMemory.data();
    return FLT_OK;
}
int32_t FLT_CALL fetchRow(BitmapDescriptor*, uintptr_t, uint8_t* rowBuffer, int32_t rowIndex,
                          int32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
    const auto& row = (*currentSource->rows)[static_cast<size_t>(rowIndex) % kDistinctRows];
    std::memcpy(rowBuffer, row.data(), row.size());
    return FLT_OK;
}
int32_t FLT_CALL endRows(BitmapDescriptor*, uintptr_t*, uintptr_t*, uint8_t**, uintptr_t*) {
    return FLT_OK;
}

int32_t saveImage(const std::string& file, const std::vector<std::vector<uint8_t>>& rows,
                  int32_t height) {
    SaveSource source{&rows};
    currentSource = &source;
    BitmapDescriptor bitmap{};
    bitmap.width = kWidth;
    bitmap.height = height;
    bitmap.bitsPerPixel = 8;
    FilterSaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.beginRowConversion = beginRows;
    request.fetchConvertedRow = fetchRow;
    request.endRowConversion = endRows;
    return fltSave(&request);
}

int32_t FLT_CALL takeRow(uintptr_t, BitmapDescriptor*, uint8_t* line, int32_t, uint32_t, int32_t,
                         uintptr_t) {
    benchmark::DoNotOptimize(line[0]);
    return FLT_OK;
}

int32_t loadImage(const std::string& file) {
    BitmapDescriptor bitmap{};
    FilterLoadRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    const int32_t status = fltLoad(&request);
    deletePalette(bitmap.palette);
    return status;
}

std::string benchFile(const std::string& kind) {
    const auto dir = std::filesystem::temp_directory_path() / "cutflt-bench";
    std::filesystem::create_directories(dir);
    return (dir / (kind + ".cut")).string();
}

void saveBench(benchmark::State& state, const char* kind) {
    const auto rows = distinctRows(rowMaker(kind));
    const std::string file = benchFile(std::string("save-") + kind);
    for (auto _ : state) {
        if (saveImage(file, rows, kHeight) != FLT_OK) {
            state.SkipWithError("save failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void loadBench(benchmark::State& state, const char* kind) {
    const std::string file = benchFile(kind);
    if (saveImage(file, distinctRows(rowMaker(kind)), kHeight) != FLT_OK) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        if (loadImage(file) != FLT_OK) {
            state.SkipWithError("load failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

// The same image's packed rows unpacked in memory: the limit of a load.
void unpackImageBench(benchmark::State& state, const char* kind) {
    const auto rows = distinctRows(rowMaker(kind));
    std::vector<std::vector<uint8_t>> packed;
    std::vector<uint8_t> buffer(3 * kWidth + 1);
    for (const auto& row : rows) {
        uint16_t length = 0;
        packRow(kWidth, row.data(), buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
        packed.emplace_back(buffer.begin(), buffer.begin() + length);
    }
    std::vector<uint8_t> line(kWidth);
    for (auto _ : state) {
        for (int32_t y = 0; y < kHeight; ++y) {
            const auto& record = packed[static_cast<size_t>(y) % kDistinctRows];
            unpackRow(static_cast<uint16_t>(record.size()), record.data(), line.data(), kWidth);
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

BENCHMARK_CAPTURE(unpackImageBench, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImageBench, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackImageBench, noise, "noise")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, noise, "noise")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, noise, "noise")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--make") == 0) {
        const int32_t status =
            saveImage(argv[2], distinctRows(rowMaker(argv[3])), std::atoi(argv[4]));
        return status == FLT_OK ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--peak-load") == 0) {
        const int32_t status = loadImage(argv[2]);
        std::printf("%ld\n", peakResidentKiB());
        return status == FLT_OK ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
