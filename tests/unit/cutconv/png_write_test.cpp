// SPDX-License-Identifier: MIT
// The converter's PNG writer: an image kept whole only within the memory
// budget, streamed through libpng otherwise; the same pixels either way.
#include "png_read.h"
#include "png_write.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t WIDTH = 300;
constexpr uint32_t HEIGHT = 100;

// Random indices: they compress to more than one of libpng's 8 KB IDAT
// chunks, and to one of the whole-image writer's.
std::vector<Bytes> randomRows() {
    std::mt19937 random(7);
    std::vector<Bytes> rows(HEIGHT, Bytes(WIDTH));
    for (Bytes& row : rows) {
        for (uint8_t& index : row) {
            index = static_cast<uint8_t>(random());
        }
    }
    return rows;
}

// The PNG written with the budget given (none: nullptr).
Bytes writePng(const std::vector<Bytes>& rows, MemoryBudget* budget) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    PaletteEntry palette[256]{};
    for (int i = 0; i < 256; ++i) {
        palette[i] = {static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0};
    }
    {
        PngWriter writer;
        std::string error;
        EXPECT_TRUE(writer.start(file, WIDTH, HEIGHT, palette, 6, error, budget)) << error;
        for (const Bytes& row : rows) {
            EXPECT_TRUE(writer.writeRow(row.data(), error)) << error;
        }
        EXPECT_TRUE(writer.finish(error)) << error;
    }
    fflush(file);
    Bytes bytes(static_cast<size_t>(ftell(file)));
    rewind(file);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
    return bytes;
}

int idatChunks(const Bytes& png) {
    int count = 0;
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = static_cast<uint32_t>(png[at] << 24 | png[at + 1] << 16 |
                                                      png[at + 2] << 8 | png[at + 3]);
        count += std::string(png.begin() + static_cast<long>(at) + 4,
                             png.begin() + static_cast<long>(at) + 8) == "IDAT";
        at += 12 + size_t{length};
    }
    return count;
}

TEST(PngWrite, KeepsAnImageWholeOnlyWithinTheBudget) {
    const std::vector<Bytes> rows = randomRows();
    const uint64_t whole = uint64_t{HEIGHT} * (WIDTH + 1);
    MemoryBudget tooSmall(whole);   // the rows, but not their compressed form too
    MemoryBudget forOne(4 * whole); // one image at a time
    struct Case {
        const char* name;
        MemoryBudget* budget;
        bool whole;
    };
    const Case cases[] = {
        {"no budget", nullptr, true},
        {"a budget too small", &tooSmall, false},
        {"a budget for one", &forOne, true},
        // Only when the first gave its share back does the second fit.
        {"a budget for one, again", &forOne, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = writePng(rows, c.budget);
        if (c.whole) {
            EXPECT_EQ(idatChunks(png), 1);
        } else {
            EXPECT_GT(idatChunks(png), 1);
        }
        IndexedImage image;
        int plteCount = 0;
        ASSERT_TRUE(
            readSimplePng(PngSource{-1, png.data(), png.size()}, ImageLimits{}, image, plteCount));
        ASSERT_EQ(image.height, rows.size());
        for (uint32_t y = 0; y < image.height; ++y) {
            EXPECT_EQ(Bytes(image.row(y), image.row(y) + image.width), rows[y]) << "row " << y;
        }
        EXPECT_EQ(plteCount, 256);
    }
}

} // namespace
