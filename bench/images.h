/* SPDX-License-Identifier: MIT */
// Whole images of five kinds for the benchmarks, each with a palette that
// fits it. Every row is different, so a decoder's branches cannot learn the
// image; each generator is deterministic.
//
//   flat      runs of 100 to 140 pixels, as in drawings and flat backgrounds
//   photo     runs (3 to 10 pixels) and literals (1 to 12 pixels) in random
//             order, values on a random walk as in shading: about 9 pixels a
//             packed group
//   dithered  a smooth grey wave reduced to 256 levels by Floyd-Steinberg
//             error diffusion: short runs and short literals, about 4.6
//             pixels a group
//   noise     no pixel equal to its neighbour: the longest packed rows
//   lineart   thin lines of 15 colours on white: long runs, short literals
#pragma once

#include "format/cut_format.h"
#include "format/palette_format.h"

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

struct BenchImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // width * height indices, rows back to back
    std::array<PaletteColor, PAL_ENTRY_COUNT> palette{};
};

inline const char* const BENCH_IMAGE_KINDS[] = {"flat", "photo", "dithered", "noise", "lineart"};

namespace bench_images {

// A number from 0 to n - 1.
inline uint32_t pick(std::mt19937& random, uint32_t n) {
    return static_cast<uint32_t>(random() % n);
}

inline void greyRamp(BenchImage& image) {
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        const auto level = static_cast<uint8_t>(i);
        image.palette[static_cast<size_t>(i)] = {level, level, level};
    }
}

// Long runs of a new value each.
inline void flatRowInto(uint8_t* row, uint32_t width, std::mt19937& random) {
    uint8_t value = static_cast<uint8_t>(pick(random, 256));
    for (uint32_t x = 0; x < width;) {
        const uint32_t run = std::min<uint32_t>(100 + pick(random, 41), width - x);
        value = static_cast<uint8_t>(value + 1 + pick(random, 255));
        std::fill(row + x, row + x + run, value);
        x += run;
    }
}

// A step of a random walk that never stays in place: -4 to 4, not 0.
inline uint8_t walk(uint8_t value, std::mt19937& random) {
    const int step = static_cast<int>(pick(random, 8)) - 4;
    return static_cast<uint8_t>(value + (step >= 0 ? step + 1 : step));
}

// Runs and literals chosen by a coin for each stretch. Adjacent literal
// stretches pack as one literal; no stretch repeats the value before it, so
// every run packs as a run of its own.
inline void photoRowInto(uint8_t* row, uint32_t width, std::mt19937& random) {
    uint8_t value = static_cast<uint8_t>(pick(random, 256));
    for (uint32_t x = 0; x < width;) {
        if (pick(random, 2) == 0) {
            const uint32_t run = std::min<uint32_t>(3 + pick(random, 8), width - x);
            value = walk(value, random);
            std::fill(row + x, row + x + run, value);
            x += run;
        } else {
            const uint32_t literal = std::min<uint32_t>(1 + pick(random, 12), width - x);
            for (uint32_t i = 0; i < literal; ++i) {
                value = walk(value, random);
                row[x + i] = value;
            }
            x += literal;
        }
    }
}

inline void noiseRowInto(uint8_t* row, uint32_t width, std::mt19937& random) {
    uint8_t value = static_cast<uint8_t>(pick(random, 256));
    for (uint32_t x = 0; x < width; ++x) {
        value = static_cast<uint8_t>(value + 1 + pick(random, 255));
        row[x] = value;
    }
}

// A smooth radial wave of grey, finer than 8 bits, reduced to the 256 levels
// of a grey ramp by Floyd-Steinberg error diffusion.
inline void ditherInto(BenchImage& image) {
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    // Errors carried to the current row and the next one, with a pixel of
    // margin on each side.
    std::vector<float> current(width + 2, 0.0f);
    std::vector<float> next(width + 2, 0.0f);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(next.begin(), next.end(), 0.0f);
        const float fy = static_cast<float>(y) / static_cast<float>(height) - 0.5f;
        for (uint32_t x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width) - 0.5f;
            const float radius = std::sqrt(2.0f * (fx * fx + fy * fy));
            const float wanted = 127.5f + 127.4f * std::cos(8.0f * radius);
            const float v = wanted + current[x + 1];
            const int level = std::clamp(static_cast<int>(std::lround(v)), 0, 255);
            const float error = v - static_cast<float>(level);
            current[x + 2] += error * 7.0f / 16.0f;
            next[x] += error * 3.0f / 16.0f;
            next[x + 1] += error * 5.0f / 16.0f;
            next[x + 2] += error * 1.0f / 16.0f;
            image.pixels[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(level);
        }
        std::swap(current, next);
    }
}

// White (index 0) with lines of one to three pixels' width in 15 colours.
inline void lineArtInto(BenchImage& image, std::mt19937& random) {
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    std::fill(image.pixels.begin(), image.pixels.end(), uint8_t{0});
    image.palette[0] = {255, 255, 255};
    for (int i = 1; i < 16; ++i) {
        image.palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i * 97 % 200),
                                                 static_cast<uint8_t>(i * 53 % 200),
                                                 static_cast<uint8_t>(i * 29 % 200)};
    }
    const int lines = (width + height) / 4;
    for (int n = 0; n < lines; ++n) {
        const int x0 = static_cast<int>(pick(random, image.width));
        const int y0 = static_cast<int>(pick(random, image.height));
        const int x1 = std::clamp(x0 + static_cast<int>(pick(random, 801)) - 400, 0, width - 1);
        const int y1 = std::clamp(y0 + static_cast<int>(pick(random, 801)) - 400, 0, height - 1);
        const auto colour = static_cast<uint8_t>(1 + pick(random, 15));
        const int thick = 1 + static_cast<int>(pick(random, 3));
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        for (int s = 0; s < steps; ++s) {
            const int x = x0 + (x1 - x0) * s / steps;
            const int y = y0 + (y1 - y0) * s / steps;
            for (int t = 0; t < thick && x + t < width; ++t) {
                image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x + t)] =
                    colour;
            }
        }
    }
}

} // namespace bench_images

// The image of a kind (one of BENCH_IMAGE_KINDS); an unknown kind gives an
// empty image.
inline BenchImage makeBenchImage(const std::string& kind, uint32_t width, uint32_t height) {
    using namespace bench_images;
    BenchImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height, 0);
    std::mt19937 random(12345);
    using RowFill = void (*)(uint8_t*, uint32_t, std::mt19937&);
    RowFill fill = nullptr;
    if (kind == "flat") {
        fill = flatRowInto;
    } else if (kind == "photo") {
        fill = photoRowInto;
    } else if (kind == "noise") {
        fill = noiseRowInto;
    }
    if (fill != nullptr) {
        greyRamp(image);
        for (uint32_t y = 0; y < height; ++y) {
            fill(image.pixels.data() + static_cast<size_t>(y) * width, width, random);
        }
    } else if (kind == "dithered") {
        greyRamp(image);
        ditherInto(image);
    } else if (kind == "lineart") {
        lineArtInto(image, random);
    } else {
        return BenchImage{};
    }
    return image;
}

// The image's rows packed as a CUT file lays them out: each record a 16-bit
// length, then the packed row.
inline std::vector<uint8_t> packBenchImage(const BenchImage& image) {
    std::vector<uint8_t> records;
    std::vector<uint8_t> buffer(packedBufferSize(image.width));
    for (uint32_t y = 0; y < image.height; ++y) {
        uint16_t length = 0;
        packRow(image.width, image.pixels.data() + static_cast<size_t>(y) * image.width,
                buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
        uint8_t word[CUT_LENGTH_SIZE];
        writeWord16(word, length);
        records.insert(records.end(), word, word + CUT_LENGTH_SIZE);
        records.insert(records.end(), buffer.begin(), buffer.begin() + length);
    }
    return records;
}
