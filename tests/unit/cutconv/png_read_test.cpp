// SPDX-License-Identifier: MIT
// The converter's fast PNG reader over bytes in memory: what it takes, what
// it leaves to libpng, and that it reads nothing outside the bytes it is
// given (each input sits in a heap block of exactly its size, so that the
// sanitizer build sees a read past it).
#include "png_read.h"

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// (Laid out in a buffer of its final size: gcc 12 at -O3 sees overflows
// that are not there in the same bytes appended one by one.)
Bytes chunk(const char* type, const Bytes& data) {
    Bytes out(12 + data.size());
    put32(out.data(), static_cast<uint32_t>(data.size()));
    memcpy(out.data() + 4, type, 4);
    if (!data.empty()) {
        memcpy(out.data() + 8, data.data(), data.size());
    }
    uint32_t crc = libdeflate_crc32(0, type, 4);
    crc = data.empty() ? crc : libdeflate_crc32(crc, data.data(), data.size());
    put32(out.data() + 8 + data.size(), crc);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes header(uint32_t width, uint32_t height, uint8_t colourType) {
    Bytes data = {0, 0, 0, 0, 0, 0, 0, 0, 8, colourType, 0, 0, 0};
    put32(data.data(), width);
    put32(data.data() + 4, height);
    return data;
}

const Bytes SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t WIDTH = 5;
constexpr uint32_t HEIGHT = 3;

// The rows of a 5 x 3 image, each behind filter 1 (sub) but the first.
Bytes imageData() {
    Bytes raw;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        raw.push_back(y == 0 ? 0 : 1);
        for (uint32_t x = 0; x < WIDTH; ++x) {
            raw.push_back(static_cast<uint8_t>(y == 0 ? x : 1));
        }
    }
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    Bytes packed(libdeflate_zlib_compress_bound(compressor, raw.size()));
    packed.resize(
        libdeflate_zlib_compress(compressor, raw.data(), raw.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(compressor);
    return packed;
}

const Bytes PALETTE = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};

Bytes halfOf(const Bytes& data, bool second) {
    const size_t half = data.size() / 2;
    return second ? Bytes(data.begin() + static_cast<long>(half), data.end())
                  : Bytes(data.begin(), data.begin() + static_cast<long>(half));
}

// An indexed image with ancillary chunks where the caller puts them.
Bytes indexed(const Bytes& beforeData = {}, const Bytes& afterEnd = {}) {
    return SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) + chunk("PLTE", PALETTE) +
           beforeData + chunk("IDAT", imageData()) + chunk("IEND", {}) + afterEnd;
}

Bytes withHeaderOf(size_t length) {
    const Bytes data = header(WIDTH, HEIGHT, 3);
    return SIGNATURE + chunk("IHDR", Bytes(data.begin(), data.begin() + static_cast<long>(length)));
}

Bytes cutShort(const Bytes& file, size_t bytes) {
    return Bytes(file.begin(), file.end() - static_cast<long>(bytes));
}

struct ReadCase {
    const char* name;
    Bytes file;
    bool taken;
};

bool readFast(const Bytes& file, IndexedImage& image, int& plteCount,
              PngInflate inflate = PNG_INFLATE_BY_SIZE) {
    // Exactly the file's size, so that a read past it is a read past the block.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[file.size() ? file.size() : 1]);
    if (!file.empty()) {
        memcpy(bytes.get(), file.data(), file.size());
    }
    return readSimplePng(PngSource{-1, bytes.get(), file.size()}, ImageLimits{}, image, plteCount,
                         inflate);
}

TEST(PngFastRead, TakesWhatItReadsAndRefusesTheRestWithoutReadingPastTheBytes) {
    const Bytes data = imageData();
    const Bytes text = chunk("tEXt", {'k', 0, 'v'});
    const ReadCase cases[] = {
        {"indexed", indexed(), true},
        {"ancillary chunks around the data", indexed(text, {}), true},
        {"bytes after IEND are never read", indexed({}, Bytes(64, 0)), true},
        {"a chunk claiming 2 GB after IEND", indexed({}, Bytes{0x7f, 0, 0, 0, 't', 'E', 'X', 't'}),
         true},
        {"image data split over IDAT chunks",
         SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) + chunk("PLTE", PALETTE) +
             chunk("IDAT", halfOf(data, false)) + chunk("IDAT", halfOf(data, true)) +
             chunk("IDAT", {}) + chunk("IEND", {}),
         true},
        // Header chunks too short to hold their fields, with correct CRCs.
        {"IHDR of 0 bytes", withHeaderOf(0), false},
        {"IHDR of 3 bytes", withHeaderOf(3), false},
        {"IHDR of 12 bytes", withHeaderOf(12), false},
        {"IHDR of 0 bytes, then the rest", withHeaderOf(0) + chunk("IEND", {}), false},
        {"signature alone", SIGNATURE, false},
        {"signature cut short", Bytes(SIGNATURE.begin(), SIGNATURE.begin() + 5), false},
        {"nothing", {}, false},
        // What libpng refuses.
        {"IDAT chunks apart",
         SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) + chunk("PLTE", PALETTE) +
             chunk("IDAT", halfOf(data, false)) + text + chunk("IDAT", halfOf(data, true)) +
             chunk("IEND", {}),
         false},
        {"an empty IDAT after another chunk",
         SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) + chunk("PLTE", PALETTE) +
             chunk("IDAT", data) + text + chunk("IDAT", {}) + chunk("IEND", {}),
         false},
        {"an ancillary name with a digit", indexed(chunk("tEX1", {1}), {}), false},
        {"an ancillary name with a space", indexed(chunk("t Xt", {1}), {}), false},
        {"an ancillary name with a byte past z", indexed(chunk("tEX\x7b", {1}), {}), false},
        {"an ancillary name with a byte before A", indexed(chunk("tEX\x40", {1}), {}), false},
        {"an ancillary name with a byte past Z", indexed(chunk("t[Xt", {1}), {}), false},
        {"IEND holding data",
         SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) + chunk("PLTE", PALETTE) +
             chunk("IDAT", data) + chunk("IEND", {0}),
         false},
        {"a CRC wrong in an empty IDAT",
         [&] {
             Bytes file = SIGNATURE + chunk("IHDR", header(WIDTH, HEIGHT, 3)) +
                          chunk("PLTE", PALETTE) + chunk("IDAT", data) + chunk("IDAT", {}) +
                          chunk("IEND", {});
             file[file.size() - 13] ^= 1; // the empty IDAT's CRC
             return file;
         }(),
         false},
        // Cut inside the last chunk's CRC.
        {"cut 1 byte into IEND's CRC", cutShort(indexed(), 1), false},
        {"cut 2 bytes into IEND's CRC", cutShort(indexed(), 2), false},
        {"cut 3 bytes into IEND's CRC", cutShort(indexed(), 3), false},
        {"cut 4 bytes into IEND's CRC", cutShort(indexed(), 4), false},
    };
    // Each case both ways: the data held whole (libdeflate) and inflated as
    // it is read (zlib).
    for (const PngInflate inflate : {PNG_INFLATE_BY_SIZE, PNG_INFLATE_STREAMED}) {
        for (const ReadCase& c : cases) {
            IndexedImage image;
            int plteCount = 0;
            EXPECT_EQ(readFast(c.file, image, plteCount, inflate), c.taken) << c.name;
            if (c.taken && image.height == HEIGHT) {
                EXPECT_EQ(image.width, WIDTH) << c.name;
                EXPECT_EQ(plteCount, 5) << c.name;
                EXPECT_EQ(Bytes(image.row(2), image.row(2) + WIDTH), (Bytes{1, 2, 3, 4, 5}))
                    << c.name;
                EXPECT_EQ(Bytes(image.row(0), image.row(0) + WIDTH), (Bytes{0, 1, 2, 3, 4}))
                    << c.name;
                EXPECT_EQ(image.palette[4].red, 130) << c.name;
            }
        }
    }
}

} // namespace

namespace {

// Rows of a greyscale image of the width, each behind the filter given and
// holding the filtered bytes given (compressed with libdeflate).
Bytes greyWithRows(uint32_t width, const std::vector<std::pair<uint8_t, uint8_t>>& rows) {
    Bytes raw;
    for (const auto& [filter, byte] : rows) {
        raw.push_back(filter);
        raw.insert(raw.end(), width, byte);
    }
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    Bytes packed(libdeflate_zlib_compress_bound(compressor, raw.size()));
    packed.resize(
        libdeflate_zlib_compress(compressor, raw.data(), raw.size(), packed.data(), packed.size()));
    libdeflate_free_compressor(compressor);
    return SIGNATURE + chunk("IHDR", header(width, static_cast<uint32_t>(rows.size()), 0)) +
           chunk("IDAT", packed) + chunk("IEND", {});
}

// The row filters undone in place, over widths around the 16-byte blocks
// of the wide Sub: Sub of ones counts up, Up adds to the row above, Average
// and Paeth of zeros repeat what they predict from.
TEST(PngFastRead, UndoesEveryFilterInPlaceAtEveryWidth) {
    for (const uint32_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 300u}) {
        for (const PngInflate inflate : {PNG_INFLATE_BY_SIZE, PNG_INFLATE_STREAMED}) {
            const Bytes file = greyWithRows(width, {{1, 1}, {2, 2}, {3, 0}, {4, 0}, {0, 9}});
            IndexedImage image;
            int plteCount = 0;
            ASSERT_TRUE(readFast(file, image, plteCount, inflate)) << "width " << width;
            ASSERT_EQ(image.height, 5u);
            for (uint32_t x = 0; x < width; ++x) {
                const auto counted = static_cast<uint8_t>(x + 1);
                const auto up = static_cast<uint8_t>(counted + 2);
                // Average of zeros: (left + up) / 2 carried from the left.
                uint8_t average = 0;
                for (uint32_t i = 0; i <= x; ++i) {
                    average = static_cast<uint8_t>((average + static_cast<uint8_t>(i + 3)) / 2);
                }
                ASSERT_EQ(image.row(0)[x], counted) << "width " << width << ", x " << x;
                ASSERT_EQ(image.row(1)[x], up) << "width " << width << ", x " << x;
                ASSERT_EQ(image.row(2)[x], average) << "width " << width << ", x " << x;
                ASSERT_EQ(image.row(4)[x], 9) << "width " << width << ", x " << x;
            }
            // Paeth of zeros over the Average row: each byte predicts from
            // its neighbours as libpng does; only its first byte is certain.
            EXPECT_EQ(image.row(3)[0], image.row(2)[0]) << "width " << width;
        }
    }
}

} // namespace
