// SPDX-License-Identifier: MIT
// The thumbnail's scaling, every kernel the CPU runs, against the rule
// itself: each output pixel the rounded mean of the colours of the source
// pixels x, y with x * outWidth / width and y * outHeight / height on it.
#include "thumbnail_scale.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

struct ScaleCase {
    const char* what;
    uint32_t width, height, outWidth, outHeight;
    bool bright; // every colour (255, 254, 253): the largest sums
};

std::vector<uint8_t> expectedPixels(const ScaleCase& c, const std::vector<uint8_t>& image,
                                    const PaletteEntry palette[256]) {
    std::vector<uint64_t> sums(size_t{c.outWidth} * c.outHeight * 4, 0);
    for (uint32_t y = 0; y < c.height; ++y) {
        const uint64_t oy = uint64_t{y} * c.outHeight / c.height;
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint64_t ox = uint64_t{x} * c.outWidth / c.width;
            const PaletteEntry& colour = palette[image[size_t{y} * c.width + x]];
            uint64_t* sum = &sums[(oy * c.outWidth + ox) * 4];
            sum[0] += colour.red;
            sum[1] += colour.green;
            sum[2] += colour.blue;
            sum[3] += 1;
        }
    }
    std::vector<uint8_t> pixels;
    for (size_t p = 0; p < sums.size(); p += 4) {
        for (int channel = 0; channel < 3; ++channel) {
            pixels.push_back(
                static_cast<uint8_t>((sums[p + channel] + sums[p + 3] / 2) / sums[p + 3]));
        }
    }
    return pixels;
}

TEST(ThumbnailScale, EveryKernelGivesEveryPixelTheMeanOfThePixelsFallingIntoIt) {
    const ScaleCase cases[] = {
        {"uneven spans both ways", 61, 43, 7, 5, false},
        {"spans of 16, as a 4096-wide image into 256", 4096, 48, 256, 3, false},
        {"unscaled, a width short of a wide step", 130, 3, 130, 3, false},
        {"one pixel past a wide step", 65, 2, 1, 1, false},
        {"a single pixel", 1, 1, 1, 1, false},
        {"a column of one pixel", 1, 70, 1, 7, false},
        {"more rows into one than 16-bit column sums hold", 3, 600, 1, 1, false},
        {"the same, bright, into two rows of 301 and 300", 5, 601, 1, 2, true},
        {"a span longer than a word of fields holds", 20000, 2, 1, 1, true},
        {"short spans whose rows add up", 100, 100, 1, 1, true},
        {"rows of one span into one pixel", 1000, 1, 10, 1, false},
    };
    std::mt19937 random(23);
    for (const ScaleCase& c : cases) {
        PaletteEntry palette[256];
        for (PaletteEntry& entry : palette) {
            entry = c.bright ? PaletteEntry{255, 254, 253, 0}
                             : PaletteEntry{static_cast<uint8_t>(random()),
                                            static_cast<uint8_t>(random()),
                                            static_cast<uint8_t>(random()), 0};
        }
        std::vector<uint8_t> image(size_t{c.width} * c.height);
        for (uint8_t& index : image) {
            index = static_cast<uint8_t>(random());
        }
        const std::vector<uint8_t> expected = expectedPixels(c, image, palette);
        for (const ScaleKernel kernel : {SCALE_PLAIN, SCALE_WIDE}) {
            if (!scaleKernelRuns(kernel)) {
                continue;
            }
            SCOPED_TRACE(std::string(c.what) + (kernel == SCALE_WIDE ? ", wide" : ", plain"));
            ThumbnailScaler scaler(c.width, c.height, c.outWidth, c.outHeight, kernel);
            scaler.begin(palette);
            for (uint32_t y = 0; y < c.height; ++y) {
                // Each row in a buffer of its own width: nothing past it to read.
                const auto line = std::make_unique<uint8_t[]>(c.width);
                std::copy_n(&image[size_t{y} * c.width], c.width, line.get());
                scaler.row(line.get());
            }
            // A row too many (a file longer than its header says) changes
            // nothing and writes nowhere.
            const std::vector<uint8_t> extra(c.width, 255);
            scaler.row(extra.data());
            scaler.finish();
            EXPECT_EQ(scaler.pixels, expected);
        }
    }
}

} // namespace
