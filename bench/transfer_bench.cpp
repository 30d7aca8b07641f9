// SPDX-License-Identifier: MIT
// Whole-file loads and saves through the entry points and the stand-in
// kernel, on 4096 x 4096 images of the kinds in bench/images.h. The row codec
// alone on the same images is codec_bench.
//
//   transfer_bench [benchmark flags]         throughput
//   transfer_bench --make FILE KIND HEIGHT [WIDTH]
//                                            an image of a kind (4096 wide
//                                            unless given) and its palette
//                                            file; rows repeat after 4096
//   transfer_bench --peak-load FILE          loads it, prints the peak RSS in KiB
#include "filter/filter.h"
#include "filter/platform.h"
#include "format/cut_format.h"
#include "images.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kWidth = 4096;
constexpr int32_t kHeight = 4096;

// Builds each kind's image on first use and keeps it for the rest of the run, so a benchmark
// function that the library calls several times pays for generation once. References into a
// std::map survive later insertions, so the one returned stays valid.
const BenchImage& benchImage(const std::string& kind) {
    static std::map<std::string, BenchImage> images;
    auto found = images.find(kind);
    if (found == images.end()) {
        found = images.emplace(kind, makeBenchImage(kind, kWidth, kHeight)).first;
    }
    return found->second;
}

// A host that hands out rows for a save.
uint32_t currentWidth = kWidth;

// What the row callbacks read during one save: the image, which is borrowed, and a one-row buffer,
// which must outlive the fltSave call since the filter receives a bare pointer to it.
struct SaveSource {
    const BenchImage* image;
    std::vector<uint8_t> rowMemory;
};
// The callbacks find their source here rather than through conversionArgA. It points at a local of
// saveImage, so it is meaningful only while that function runs, and only one save may run at a
// time.
SaveSource* currentSource = nullptr;

int32_t FLT_CALL beginRows(BitmapDescriptor*, uintptr_t*, int32_t, uintptr_t*, uint8_t** rowBuffer,
                           int32_t, uintptr_t, uintptr_t, uintptr_t*) {
    *rowBuffer = currentSource->rowMemory.data();
    return FLT_OK;
}
int32_t FLT_CALL fetchRow(BitmapDescriptor*, uintptr_t, uint8_t* rowBuffer, int32_t rowIndex,
                          int32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
    const BenchImage& image = *currentSource->image;
    // Wraps the row index so that a save may be taller than its image: with 4096 image rows, row
    // 5000 is a copy of row 904.
    const size_t y = static_cast<size_t>(rowIndex) % image.height;
    std::memcpy(rowBuffer, image.pixels.data() + y * image.width, image.width);
    return FLT_OK;
}
// Nothing to release: the row buffer belongs to the SaveSource in saveImage.
int32_t FLT_CALL endRows(BitmapDescriptor*, uintptr_t*, uintptr_t*, uint8_t**, uintptr_t*) {
    return FLT_OK;
}

// Saves height rows of the image and returns fltSave's status. The height may exceed image.height,
// since fetchRow repeats the rows.
int32_t saveImage(const std::string& file, const BenchImage& image, int32_t height) {
    currentWidth = image.width;
    SaveSource source{&image, std::vector<uint8_t>(image.width)};
    currentSource = &source;
    LogPalette colours{0x300, 256, {}};
    for (size_t i = 0; i < 256; ++i) {
        colours.entries[i] = {image.palette[i].red, image.palette[i].green, image.palette[i].blue,
                              0};
    }
    BitmapDescriptor bitmap{};
    // The palette has to exist until fltSave returns; it is deleted below whatever the status.
    bitmap.palette = createPalette(&colours);
    bitmap.width = static_cast<int32_t>(currentWidth);
    bitmap.height = height;
    bitmap.bitsPerPixel = 8;
    FilterSaveRequest request{};
    request.fileName = file.c_str();
    request.bitmap = &bitmap;
    request.beginRowConversion = beginRows;
    request.fetchConvertedRow = fetchRow;
    request.endRowConversion = endRows;
    const int32_t status = fltSave(&request);
    deletePalette(bitmap.palette);
    return status;
}

// Discards the row, so that a load is timed without the cost of a host copying pixels. Any result
// but FLT_OK would end the load.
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
    // fltLoad stores the palette it made in the descriptor, and deleting it falls to the host;
    // without this, repeated loads would pile up palettes.
    deletePalette(bitmap.palette);
    return status;
}

std::string benchFile(const std::string& kind) {
    const auto dir = std::filesystem::temp_directory_path() / "cutflt-bench";
    std::filesystem::create_directories(dir);
    return (dir / (kind + ".cut")).string();
}

void saveBench(benchmark::State& state, const char* kind) {
    const BenchImage& image = benchImage(kind);
    // The prefix keeps saves away from the files that loadBench writes and reads.
    const std::string file = benchFile(std::string("save-") + kind);
    for (auto _ : state) {
        if (saveImage(file, image, kHeight) != FLT_OK) {
            state.SkipWithError("save failed");
        }
    }
    // Counts unpacked pixels, not file bytes: 4096 x 4096 = 16777216 per iteration, so rates
    // compare across kinds however well each one packs.
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void loadBench(benchmark::State& state, const char* kind) {
    const std::string file = benchFile(kind);
    // Writes the input before the timed loop, so only loads are measured.
    if (saveImage(file, benchImage(kind), kHeight) != FLT_OK) {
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

// A high-water mark for the whole process, which never falls; Linux gives ru_maxrss in KiB.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

BENCHMARK_CAPTURE(loadBench, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, dithered, "dithered")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(loadBench, noise, "noise")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, flat, "flat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, photo, "photo")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, dithered, "dithered")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(saveBench, noise, "noise")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--make") == 0) {
        const auto width = argc == 6 ? static_cast<uint32_t>(std::atoi(argv[5])) : kWidth;
        // The image is always 4096 rows high; HEIGHT goes to saveImage alone, so a tall file needs
        // no more pixel memory here.
        const BenchImage image = makeBenchImage(argv[3], width, kHeight);
        if (image.pixels.empty()) {
            std::fprintf(stderr, "unknown kind %s\n", argv[3]);
            return 2;
        }
        return saveImage(argv[2], image, std::atoi(argv[4])) == FLT_OK ? 0 : 1;
    }
    // Handled before the benchmark library starts and without generating an image, either of which
    // could raise the peak above that of the load itself.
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
