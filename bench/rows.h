// Rows of pixels of three kinds, for the benchmarks. Each generator is
// deterministic for a seed.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

// Long runs, about 120 pixels each, as in drawings and flat backgrounds.
inline std::vector<uint8_t> flatRow(size_t width, uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::vector<uint8_t> row;
    uint8_t value = 0;
    while (row.size() < width) {
        const size_t run = std::min<size_t>(100 + random() % 41, width - row.size());
        value = static_cast<uint8_t>(value + 1 + random() % 255);
        row.insert(row.end(), run, value);
    }
    return row;
}

// Runs of 2 to 10 taking turns with literals of 10 to 16 pixels: about 9
// pixels a group on average.
inline std::vector<uint8_t> photoRow(size_t width, uint32_t seed = 2) {
    std::mt19937 random(seed);
    std::vector<uint8_t> row;
    uint8_t value = 0;
    bool run = true;
    while (row.size() < width) {
        run = !run;
        if (run) {
            const size_t length = std::min<size_t>(2 + random() % 9, width - row.size());
            value = static_cast<uint8_t>(value + 1 + random() % 255);
            row.insert(row.end(), length, value);
        } else {
            const size_t literal = std::min<size_t>(10 + random() % 7, width - row.size());
            for (size_t i = 0; i < literal; ++i) {
                value = static_cast<uint8_t>(value + 1 + random() % 255);
                row.push_back(value);
            }
        }
    }
    return row;
}

// No pixel equal to its neighbour: the longest packed rows.
inline std::vector<uint8_t> noiseRow(size_t width, uint32_t seed = 3) {
    std::mt19937 random(seed);
    std::vector<uint8_t> row(width);
    uint8_t value = 0;
    for (auto& pixel : row) {
        value = static_cast<uint8_t>(value + 1 + random() % 255);
        pixel = value;
    }
    return row;
}
