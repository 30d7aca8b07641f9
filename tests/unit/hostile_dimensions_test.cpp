// SPDX-License-Identifier: MIT
// Bitmap dimensions at and past the 16-bit limits of the format: a save
// either writes a file that loads back to the same pixels, or refuses before
// any file exists. The sizes are every combination of the edge widths and
// heights; the few that would take gigabytes are left out.
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testhost::Bytes;

const uint32_t WIDTHS[] = {0, 1, 21844, 21845, 65017, 65018, 65535, 65536, 70000};
const int32_t HEIGHTS[] = {-1, 0, 1, 65535, 65536};

// Saves of more pixels than this (21844 x 65535 and wider) would be accepted
// but take too long to make and load back here.
constexpr uint64_t AFFORDABLE_PIXELS = uint64_t{1} << 26;

struct Dimensions {
    uint32_t width;
    int32_t height;
};

void PrintTo(const Dimensions& dimensions, std::ostream* out) {
    *out << dimensions.width << " x " << dimensions.height;
}

bool fitsFormat(uint32_t width, int32_t height) {
    return width >= 1 && width <= 65017 && height >= 1 && height <= 65535;
}

std::vector<Dimensions> affordableDimensions() {
    std::vector<Dimensions> all;
    for (uint32_t width : WIDTHS) {
        for (int32_t height : HEIGHTS) {
            if (!fitsFormat(width, height) ||
                uint64_t{width} * static_cast<uint64_t>(height) <= AFFORDABLE_PIXELS) {
                all.push_back({width, height});
            }
        }
    }
    return all;
}

// A row in which no pixel equals its successor packs to the longest record.
Bytes worstRow(uint32_t width, int32_t y) {
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x) {
        row[x] = static_cast<uint8_t>((x + static_cast<uint32_t>(y)) % 2 * 0x5A + x % 3);
    }
    return row;
}

class HostileDimensions : public TempDirTest, public testing::WithParamInterface<Dimensions> {
  protected:
    void TearDown() override {
        EXPECT_EQ(kctlOpenFiles(), 0);
        EXPECT_EQ(kctlLiveMemBlocks(), 0);
        TempDirTest::TearDown();
    }
};

TEST_P(HostileDimensions, SavesALoadableFileOrRefusesFirst) {
    const auto [width, height] = GetParam();
    const bool fits = fitsFormat(width, height);
    const std::string image = path("image.cut");
    testhost::SaveHost save(image, width, height);
    if (fits) {
        for (int32_t y = 0; y < height; ++y) {
            save.image.push_back(worstRow(width, y));
        }
    }
    kctlReset();
    const int32_t status = save.save();

    if (status != FLT_OK) {
        // Refused: before the file, the conversion or any allocation.
        EXPECT_FALSE(fits) << "status " << status;
        EXPECT_FALSE(std::filesystem::exists(image));
        EXPECT_FALSE(std::filesystem::exists(path("image.PAL")));
        EXPECT_TRUE(save.calls.empty());
        EXPECT_EQ(testhost::services(testhost::callLog(), {KRN_FILE_OPEN, KRN_MEM_ALLOC}),
                  std::vector<int32_t>{});
        return;
    }
    ASSERT_TRUE(fits) << "a save of a bitmap the format cannot hold reported success";
    testhost::LoadHost load(image);
    ASSERT_EQ(load.load(width), FLT_OK);
    deletePalette(load.bitmap.palette);
    ASSERT_EQ(load.rows.size(), static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
        ASSERT_EQ(load.rows[static_cast<size_t>(y)].pixels, save.image[static_cast<size_t>(y)])
            << "row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(EdgeSizes, HostileDimensions, testing::ValuesIn(affordableDimensions()),
                         [](const testing::TestParamInfo<Dimensions>& param) {
                             const int32_t h = param.param.height;
                             std::string name(1, 'w');
                             name.append(std::to_string(param.param.width)).append("_h");
                             if (h < 0) {
                                 name.append("minus");
                             }
                             return name.append(std::to_string(h < 0 ? -h : h));
                         });

} // namespace
