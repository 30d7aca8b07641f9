// SPDX-License-Identifier: MIT
// Images saved through fltSave load back through fltLoad to the same pixels
// and colours.
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using testhost::Bytes;

// Random pixels and colours are saved to a file, loaded again and compared with what went in. One
// helper does the whole cycle for a given size, and the tests sweep it over narrow and wide
// images. The generators have fixed seeds, so a failing size gets the same image on the next run.
// A last test uses a row without repeats at the greatest width, where the packed record is
// longest.
class RoundTrip : public TempDirTest {};

// Rows mixing runs, pairs and literals, so that every kind of group appears.
std::vector<Bytes> randomImage(std::mt19937& random, uint32_t width, int32_t height) {
    std::vector<Bytes> image;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row;
        while (row.size() < width) {
            const uint8_t value = static_cast<uint8_t>(random());
            // About one draw in three gives a run of 1 to 300 pixels, the others a single pixel.
            // The insert below clips the run to the room left: with width 5 and 3 pixels placed, a
            // run of 200 adds 2.
            const size_t run = random() % 3 == 0 ? 1 + random() % 300 : 1;
            row.insert(row.end(), std::min<size_t>(run, width - row.size()), value);
        }
        image.push_back(std::move(row));
    }
    return image;
}

// A failed ASSERT returns from this helper only, so the caller's loop goes on with the next size.
// The trace names the size that failed.
void roundTrip(const std::string& image, std::mt19937& random, uint32_t width, int32_t height) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    testhost::SaveHost save(image, width, height);
    save.image = randomImage(random, width, height);
    std::vector<PaletteEntry> colors;
    for (int i = 0; i < 256; ++i) {
        // Braced initialisers are evaluated left to right, so the seed fixes which draw becomes
        // red, green and blue. Flags are 0 because the loaded entries are expected to have 0.
        colors.push_back({static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                          static_cast<uint8_t>(random()), 0});
    }
    save.bitmap.palette = testhost::makePalette(colors);
    ASSERT_EQ(save.save(), FLT_OK);
    // The source palette is gone before loading starts. The loaded bitmap has a palette of its
    // own, deleted separately below.
    deletePalette(save.bitmap.palette);

    testhost::LoadHost load(image);
    ASSERT_EQ(load.load(width), FLT_OK);
    ASSERT_EQ(load.rows.size(), static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        ASSERT_EQ(load.rows[static_cast<size_t>(y)].pixels, save.image[static_cast<size_t>(y)])
            << "row " << y;
    }
    const std::vector<PaletteEntry> loaded = testhost::paletteColors(load.bitmap.palette);
    deletePalette(load.bitmap.palette);
    ASSERT_EQ(loaded.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_TRUE(loaded[i].red == colors[i].red && loaded[i].green == colors[i].green &&
                    loaded[i].blue == colors[i].blue && loaded[i].flags == 0)
            << "entry " << i;
    }
}

TEST_F(RoundTrip, NarrowImages) {
    std::mt19937 random(7);
    const std::string image = path("narrow.cut");
    for (uint32_t width = 1; width <= 300; ++width) {
        // Heights are 1 to 5. Each pass saves over the same file, so nothing of an earlier, larger
        // image may remain in effect.
        roundTrip(image, random, width, 1 + static_cast<int32_t>(random() % 5));
    }
    // Checked once after all 300 cycles, so a file or memory block left behind by any of them
    // shows here.
    EXPECT_EQ(kctlOpenFiles(), 0);
    EXPECT_EQ(kctlLiveMemBlocks(), 0);
}

TEST_F(RoundTrip, WideImages) {
    std::mt19937 random(11);
    const std::string image = path("wide.cut");
    // 21844 and 21845 lie on either side of the point where packedBufferSize stops being three
    // times the width plus 1: 3 * 21845 + 1 would be 65536. 65017 is the widest row accepted for
    // saving.
    for (uint32_t width : {21844u, 21845u, 40000u, 65017u}) {
        roundTrip(image, random, width, 3);
    }
}

TEST_F(RoundTrip, WidestRowWithoutRepeatsFitsItsRecord) {
    testhost::SaveHost save(path("noise.cut"), 65017, 1);
    Bytes row(65017);
    for (size_t i = 0; i < row.size(); ++i) {
        // The value moves on by 3 modulo 256, for example from 255 to 2, so there are no runs to
        // pack.
        row[i] = static_cast<uint8_t>(i * 3); // no pixel equals its neighbour
    }
    save.image = {row};
    ASSERT_EQ(save.save(), FLT_OK);
    const Bytes file = readFile(save.fileName);
    ASSERT_GE(file.size(), 8u);
    // Bytes 6 and 7 hold the first row's record length, low byte first, after the six header
    // bytes. The size check above keeps both reads within the file.
    EXPECT_EQ(static_cast<uint32_t>(file[6] | file[7] << 8), maxPackedLength(65017));
    testhost::LoadHost load(save.fileName);
    ASSERT_EQ(load.load(65017), FLT_OK);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(load.rows[0].pixels, row);
    deletePalette(load.bitmap.palette);
}

} // namespace
