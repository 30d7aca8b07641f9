// SPDX-License-Identifier: MIT
// The converter's parallel deflate: every way of cutting the data joins into
// one zlib stream that inflates to the data, and the block walk finds the end
// of every kind of deflate block.
#include "cores.h"
#include "parallel_deflate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <libdeflate.h>
#include <random>
#include <stdio.h>
#include <vector>
#include <zlib.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Data that compresses as the converter's rows do: runs, repeats and noise.
Bytes sampleData(size_t size, unsigned seed, int noisePercent) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) {
        const int roll = static_cast<int>(random() % 100);
        if (roll < noisePercent || i < 64) {
            data[i] = static_cast<uint8_t>(random());
        } else if (roll < noisePercent + 20) {
            data[i] = data[i - 1 - random() % 64];
        } else {
            data[i] = data[i - 1];
        }
    }
    return data;
}

Bytes inflateWithZlib(const Bytes& stream, size_t expected) {
    Bytes out(expected + 1);
    uLongf size = out.size();
    if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

TEST(ParallelDeflate, JoinsIntoOneStreamThatInflatesToTheData) {
    const struct {
        size_t size;
        int noise;
        int level;
        unsigned threads;
    } cases[] = {
        {0, 0, 6, 4},
        {1000, 10, 6, 4},                      // below two pieces: one stream
        {2 * DEFLATE_MIN_PIECE, 10, 6, 2},     // exactly two pieces
        {5 * DEFLATE_MIN_PIECE + 17, 2, 7, 3}, // uneven pieces
        {3 * DEFLATE_MIN_PIECE, 100, 6, 8},    // noise: stored blocks
        {3 * DEFLATE_MIN_PIECE, 0, 1, 3},      // one value throughout
        {4 * DEFLATE_MIN_PIECE + 5, 30, 0, 4}, // level 0: stored blocks only
        {4 * DEFLATE_MIN_PIECE, 10, 12, 4},
        {9 * DEFLATE_MIN_PIECE + 1, 5, 9, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.size << " bytes, level " << c.level << ", " << c.threads << " threads");
        const Bytes data = sampleData(c.size, static_cast<unsigned>(c.size), c.noise);
        Bytes stream;
        ASSERT_TRUE(zlibCompressParallel(data.data(), data.size(), c.level, c.threads, stream));
        EXPECT_EQ(inflateWithZlib(stream, data.size()), data);
        Bytes out(data.size());
        size_t got = 0;
        libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
        EXPECT_EQ(libdeflate_zlib_decompress(inflater, stream.data(), stream.size(), out.data(),
                                             out.size(), &got),
                  LIBDEFLATE_SUCCESS);
        libdeflate_free_decompressor(inflater);
        EXPECT_EQ(got, data.size());
        // Cut in pieces, the stream stays within a few bytes a piece of one
        // compressed whole.
        Bytes whole;
        ASSERT_TRUE(zlibCompressParallel(data.data(), data.size(), c.level, 1, whole));
        const unsigned pieces = deflatePieces(c.size, c.threads);
        EXPECT_LE(stream.size(), whole.size() + whole.size() / 500 + 64 * pieces);
    }
}

TEST(ParallelDeflate, TheBlockWalkFindsTheEndOfEveryKindOfBlock) {
    for (int level : {0, 1, 6, 12}) {
        for (const size_t size : {size_t{0}, size_t{3}, size_t{70000}, size_t{400000}}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << size << " bytes");
            const Bytes data = sampleData(size, 7, level == 1 ? 100 : 10);
            libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
            Bytes stream(libdeflate_deflate_compress_bound(compressor, size));
            stream.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(),
                                                      stream.data(), stream.size()));
            libdeflate_free_compressor(compressor);
            DeflateEnd end{};
            ASSERT_TRUE(findDeflateEnd(stream.data(), stream.size(), &end));
            EXPECT_EQ((end.endBit + 7) / 8, stream.size());
            EXPECT_LT(end.finalFlagBit, end.endBit);
            EXPECT_EQ(stream[end.finalFlagBit / 8] >> (end.finalFlagBit % 8) & 1, 1);
            // Cut anywhere, the walk says so rather than reading on.
            for (size_t cut : {size_t{0}, stream.size() / 2, stream.size() - 1}) {
                EXPECT_FALSE(findDeflateEnd(stream.data(), cut, &end));
            }
        }
    }
    // A reserved block type.
    const uint8_t reserved[] = {0x07, 0x00};
    DeflateEnd end{};
    EXPECT_FALSE(findDeflateEnd(reserved, sizeof reserved, &end));
}

TEST(AvailableCores, TheAffinityMaskCappedByTheCgroupQuota) {
    const unsigned all = availableCores("/nonexistent");
    ASSERT_GE(all, 1u);
    const std::string path = testing::TempDir() + "cpu.max";
    const struct {
        const char* text;
        unsigned expected;
    } cases[] = {
        {"max 100000\n", all},  {"150000 100000\n", std::min(all, 2u)},
        {"100000 100000\n", 1}, {"50000 100000\n", 1},
        {"garbage\n", all},     {"0 100000\n", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << c.text;
        EXPECT_EQ(availableCores(path), c.expected);
    }
    remove(path.c_str());
}

} // namespace
