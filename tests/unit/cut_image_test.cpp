// SPDX-License-Identifier: MIT
// The whole-image decode and encode over memory, the single-byte rewrite of a
// file's rows and the case-variant choice.
#include "format/cut_image.h"
#include "memory_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file of the header and the given records (each a length word and bytes).
Bytes cutFile(uint16_t width, uint16_t height, const std::vector<Bytes>& packedRows) {
    // The records are appended as given, without checking that their number matches height or that
    // they unpack to width. The cases below rely on this to build files with missing, empty or
    // overlong rows.
    Bytes file(CUT_HEADER_SIZE);
    writeCutHeader(file.data(), width, height);
    for (const Bytes& packed : packedRows) {
        // Kept as an offset, not a pointer, because the resize may move the bytes. The length word
        // is then written through a fresh data() pointer.
        const size_t at = file.size();
        file.resize(at + CUT_LENGTH_SIZE);
        writeWord16(file.data() + at, static_cast<uint16_t>(packed.size()));
        file.insert(file.end(), packed.begin(), packed.end());
    }
    return file;
}

struct DecodeCase {
    const char* what;
    Bytes file;
    CutDecodeEnd end;
    // Rows delivered whole before the end or the fault; also the number of rows whose pixels are
    // compared.
    uint32_t rows;
    CutFault fault;
    // Counted from the start of the file. With a 6-byte header, a 2-byte length word and the 5
    // bytes of ROW_AB, the second record starts at 13.
    uint64_t faultOffset;
    // Left empty where no row is delivered, which skips the comparison of pixels.
    Bytes pixels; // width x height, rows not delivered 0xEE
};

const Bytes ROW_AB = {0x82, 0x0A, 0x82, 0x0B, 0x00}; // 4 pixels: A A B B
// As a second row after ROW_AB it gives 12 10 11 11, because pixels past the closing zero keep the
// values of the row above. As a first row it gives 12 0 0 0.
const Bytes ROW_C = {0x81, 0x0C, 0x00};              // 1 pixel: C, the rest carried

std::vector<DecodeCase> decodeCases() {
    return {
        {"every row",
         cutFile(4, 2, {ROW_AB, ROW_C}),
         CUT_DECODE_COMPLETE,
         2,
         CUT_FAULT_NONE,
         0,
         {10, 10, 11, 11, 12, 10, 11, 11}},
        {"short first row shows zeros",
         cutFile(4, 1, {ROW_C}),
         CUT_DECODE_COMPLETE,
         1,
         CUT_FAULT_NONE,
         0,
         {12, 0, 0, 0}},
        {"five bytes", Bytes{4, 0, 1, 0, 0}, CUT_DECODE_NO_IMAGE, 0, CUT_FAULT_SHORT_HEADER, 0, {}},
        {"zero width", cutFile(0, 2, {}), CUT_DECODE_NO_IMAGE, 0, CUT_FAULT_ZERO_WIDTH, 0, {}},
        {"zero height", cutFile(4, 0, {}), CUT_DECODE_NO_IMAGE, 0, CUT_FAULT_ZERO_HEIGHT, 2, {}},
        {"reserved word",
         Bytes{4, 0, 1, 0, 1, 0},
         CUT_DECODE_NO_IMAGE,
         0,
         CUT_FAULT_RESERVED,
         4,
         {}},
        {"no record",
         cutFile(4, 2, {ROW_AB}),
         CUT_DECODE_BAD_ROW,
         1,
         CUT_FAULT_SHORT_LENGTH,
         13,
         {10, 10, 11, 11, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"empty record",
         cutFile(4, 2, {ROW_AB, {}}),
         CUT_DECODE_BAD_ROW,
         1,
         CUT_FAULT_EMPTY_RECORD,
         13,
         {10, 10, 11, 11, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"record cut short",
         [] {
             // Two full records make 6 + 2 * (2 + 5) = 20 bytes. Dropping the last leaves 19, and
             // the fault is reported at that offset, the end of the file, not at the start of the
             // record at 13.
             Bytes file = cutFile(4, 2, {ROW_AB, ROW_AB});
             file.pop_back();
             return file;
         }(),
         CUT_DECODE_BAD_ROW,
         1,
         CUT_FAULT_SHORT_RECORD,
         19,
         {10, 10, 11, 11, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"run past the width",
         cutFile(4, 2, {{0x85, 0x01, 0x00}, ROW_AB}),
         CUT_DECODE_BAD_ROW,
         0,
         CUT_FAULT_RUN_PAST_WIDTH,
         8,
         {}},
    };
}

TEST(CutImageDecode, DeliversTheRowsBeforeTheFirstFault) {
    for (const DecodeCase& c : decodeCases()) {
        SCOPED_TRACE(c.what);
        // Zeroed first, so the buffer sizes below are defined even for a file too short to hold a
        // header.
        CutHeader header{};
        readCutImageHeader(c.file.data(), c.file.size(), &header);
        // The factors are widened to size_t because two 16-bit values would be multiplied as int,
        // which 65535 * 65535 overflows.
        Bytes pixels(size_t{header.width} * header.height, 0xEE);
        const CutDecodeResult result = decodeCutImage(c.file.data(), c.file.size(), pixels.data(),
                                                      header.width, pixels.size());
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.rows, c.rows);
        EXPECT_EQ(result.fault, c.fault);
        EXPECT_EQ(result.faultOffset, c.faultOffset);
        // Only delivered rows are compared: with one row of width 4 that is the first four bytes.
        if (!c.pixels.empty()) {
            EXPECT_EQ(Bytes(pixels.begin(), pixels.begin() + c.rows * header.width),
                      Bytes(c.pixels.begin(), c.pixels.begin() + c.rows * header.width));
        }
        // The same walk through a row sink delivers the same rows.
        Bytes line(header.width, 0x55);
        Bytes sunk;
        // The lambda captures nothing, so the vector to fill comes in through context. It copies
        // each row at once, since one line buffer serves the whole walk, and returns true to ask
        // for the next row.
        auto keep = [](void* context, uint32_t, const uint8_t* row, uint16_t width) {
            auto* out = static_cast<Bytes*>(context);
            out->insert(out->end(), row, row + width);
            return true;
        };
        // The line buffer starts as 0x55, not zero, so the short first row can match 12 0 0 0 only
        // if the walk clears the line itself.
        const CutDecodeResult viaSink =
            decodeCutRows(c.file.data(), c.file.size(), line.data(), {&sunk, keep});
        EXPECT_EQ(viaSink.end, c.end);
        EXPECT_EQ(viaSink.rows, c.rows);
        EXPECT_EQ(viaSink.fault, c.fault);
        // The length of sunk sets how much is compared; the row count checked above ties that
        // length to the expected rows.
        EXPECT_EQ(sunk, Bytes(pixels.begin(), pixels.begin() + sunk.size()));
    }
}

TEST(CutImageDecode, StopsAtTheEndOfTheCallersBufferOrWhenTheSinkSaysSo) {
    const Bytes file = cutFile(4, 2, {ROW_AB, ROW_AB});
    Bytes pixels(7, 0xEE); // one row and three bytes
    // The second row needs bytes 4 to 7 but the buffer ends after byte 6. The row must be left out
    // whole, so the last three bytes keep their 0xEE.
    const CutDecodeResult result = decodeCutImage(file.data(), file.size(), pixels.data(), 4, 7);
    EXPECT_EQ(result.end, CUT_DECODE_STOPPED);
    EXPECT_EQ(result.rows, 1u);
    EXPECT_EQ(Bytes(pixels.begin() + 4, pixels.end()), Bytes(3, 0xEE));

    Bytes line(4);
    // Refuses the very first row. That row was already handed over, so it still counts and rows is
    // 1, not 0.
    auto stop = [](void*, uint32_t, const uint8_t*, uint16_t) { return false; };
    const CutDecodeResult stopped =
        decodeCutRows(file.data(), file.size(), line.data(), {nullptr, stop});
    EXPECT_EQ(stopped.end, CUT_DECODE_STOPPED);
    EXPECT_EQ(stopped.rows, 1u);
}

Bytes randomImage(uint32_t width, uint32_t height, unsigned seed) {
    std::mt19937 random(seed);
    Bytes pixels(size_t{width} * height);
    // A pixel repeats the one before it three times in four and otherwise takes a new random byte.
    // The test of i comes first so that pixel 0 never reads in front of the buffer.
    for (size_t i = 0; i < pixels.size(); ++i) {
        // Runs and literals both: a new value now and then.
        pixels[i] = i > 0 && random() % 4 != 0 ? pixels[i - 1] : static_cast<uint8_t>(random());
    }
    return pixels;
}

// The decode and the checker walk the same records: on any file, the decode
// stops where the checker finds its first fault, having delivered the rows
// the checker counts before it.
TEST(CutImageDecode, StopsWhereTheCheckerFindsTheFirstFault) {
    // A fixed seed makes the rounds repeat exactly, so the round number in the trace is enough to
    // find a failing file again.
    std::mt19937 random(17);
    // The three records cover a full row, a row that relies on carried pixels, and a literal
    // followed by a run with two closing zeros. The file is 6 + 7 + 5 + 9 = 27 bytes long.
    const Bytes good = cutFile(4, 3, {ROW_AB, ROW_C, {0x02, 0x01, 0x02, 0x82, 0x07, 0x00, 0x00}});
    for (int round = 0; round < 3000; ++round) {
        Bytes file = good;
        // A few bytes changed, and now and then the end cut off.
        for (int n = static_cast<int>(random() % 3); n >= 0; --n) {
            // The loop runs one to three times. Three changes in four write 0x80, the run bit with
            // a count of zero; the others write a random byte. The position may fall in the
            // header, a length word or a row.
            file[random() % file.size()] =
                static_cast<uint8_t>(random() % 4 == 0 ? random() : 0x80);
        }
        if (random() % 4 == 0) {
            // The new size is below the old one and can be 0, so cuts fall inside the header as
            // well as inside records.
            file.resize(random() % file.size());
        }
        SCOPED_TRACE(round);
        // A byte source over the file. It holds a reference, so the file must outlive it, and it
        // returns fewer bytes than asked once the end is reached.
        struct Memory {
            const Bytes& bytes;
            size_t at = 0;
            static size_t read(void* context, uint8_t* out, size_t count) {
                auto* memory = static_cast<Memory*>(context);
                const size_t n = std::min(count, memory->bytes.size() - memory->at);
                memcpy(out, memory->bytes.data() + memory->at, n);
                memory->at += n;
                return n;
            }
        } memory{file};
        // Record lengths have 16 bits, so 0xFFFF bytes hold the longest record a changed length
        // word can announce. The line buffer below has the same size because a changed header can
        // announce any 16-bit width.
        Bytes scratch(0xFFFF);
        CutFileCheck check{};
        checkCutFile({&memory, Memory::read}, scratch.data(), &check, {nullptr, nullptr});
        Bytes line(0xFFFF);
        const CutRowSink everyRow{nullptr,
                                  [](void*, uint32_t, const uint8_t*, uint16_t) { return true; }};
        const CutDecodeResult decoded =
            decodeCutRows(file.data(), file.size(), line.data(), everyRow);
        // A changed file can still be well formed, for instance when only a pixel value changed.
        // Then both walks must reach the last row and agree on where the image ends.
        if (check.fault == CUT_FAULT_NONE) {
            EXPECT_EQ(decoded.end, CUT_DECODE_COMPLETE);
            EXPECT_EQ(decoded.rows, check.header.height);
            EXPECT_EQ(decoded.imageEnd, check.imageEnd);
            continue;
        }
        // A fault in the header means there are no rows to speak of; any later fault belongs to a
        // row.
        EXPECT_EQ(decoded.end, check.fault == CUT_FAULT_SHORT_HEADER || isHeaderFault(check.fault)
                                   ? CUT_DECODE_NO_IMAGE
                                   : CUT_DECODE_BAD_ROW);
        EXPECT_EQ(decoded.fault, check.fault);
        EXPECT_EQ(decoded.faultOffset, check.faultOffset);
        EXPECT_EQ(decoded.rows, check.goodRowsBefore);
    }
}

TEST(CutImageEncode, RoundTripsInBothClosingsAndTheSingleFormIsNeverLonger) {
    // Width 127 is one more than the 126 pixels a run group holds, 300 needs several groups, and
    // the last is the widest that can be saved.
    const struct {
        uint32_t width, height;
    } sizes[] = {{1, 1}, {2, 3}, {127, 2}, {300, 5}, {CUT_MAX_SAVE_WIDTH, 2}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        const Bytes pixels = randomImage(size.width, size.height, size.width);
        // The extra byte is for the zero that the packing wants after the last row, even though it
        // is not part of the file.
        Bytes asPacked(maxCutFileSize(size.width, size.height) + 1);
        Bytes single(asPacked.size());
        const CutEncodeResult a =
            encodeCutImage(pixels.data(), size.width, size.width, size.height, CUT_CLOSE_AS_PACKED,
                           asPacked.data(), asPacked.size());
        const CutEncodeResult b = encodeCutImage(pixels.data(), size.width, size.width, size.height,
                                                 CUT_CLOSE_SINGLE, single.data(), single.size());
        ASSERT_EQ(a.status, CUT_ENCODE_OK);
        ASSERT_EQ(b.status, CUT_ENCODE_OK);
        EXPECT_LE(b.size, a.size);
        for (const auto* encoded : {&a, &b}) {
            // The loop goes over pointers to the results, so comparing addresses tells which
            // buffer belongs to which result.
            const Bytes& file = encoded == &a ? asPacked : single;
            Bytes back(pixels.size(), 0xEE);
            const CutDecodeResult result =
                decodeCutImage(file.data(), encoded->size, back.data(), size.width, back.size());
            EXPECT_EQ(result.end, CUT_DECODE_COMPLETE);
            EXPECT_EQ(result.imageEnd, encoded->size);
            EXPECT_EQ(back, pixels);
        }
        // The rewrite of the filter's bytes gives exactly the single form.
        asPacked.resize(a.size);
        // The rewrite shrinks the rows in place and returns the new size. A refusal returns 0,
        // which would empty the vector and fail the comparison below.
        asPacked.resize(closeCutRowsWithSingleByte(asPacked.data(), asPacked.size()));
        EXPECT_EQ(asPacked, Bytes(single.begin(), single.begin() + b.size));
    }
}

TEST(CutImageEncode, RefusesSizesThatCannotBeSavedAndOutputsTooSmall) {
    const Bytes pixels(CUT_MAX_SAVE_WIDTH + 1, 7);
    // Sized for the image that is too wide, so the refusal cannot come from lack of room.
    Bytes out(maxCutFileSize(CUT_MAX_SAVE_WIDTH + 1, 1) + 1);
    EXPECT_EQ(encodeCutImage(pixels.data(), pixels.size(), CUT_MAX_SAVE_WIDTH + 1, 1,
                             CUT_CLOSE_SINGLE, out.data(), out.size())
                  .status,
              CUT_ENCODE_BAD_SIZE);
    EXPECT_EQ(
        encodeCutImage(pixels.data(), 4, 4, 0, CUT_CLOSE_SINGLE, out.data(), out.size()).status,
        CUT_ENCODE_BAD_SIZE);
    // 4 pixels of one value pack as 84 07 00 00, closed by the single byte as
    // 84 07 00: 6 + 2 + 3 bytes in all. The packing wants room for its four
    // bytes and a zero byte after them.
    EXPECT_EQ(encodeCutImage(pixels.data(), 4, 4, 1, CUT_CLOSE_SINGLE, out.data(), 12).status,
              CUT_ENCODE_NO_ROOM);
    // The least room that works: 6 for the header, 2 for the length, 4 for the packed row and 1
    // for the zero make 13, though only 11 bytes are kept.
    EXPECT_EQ(encodeCutImage(pixels.data(), 4, 4, 1, CUT_CLOSE_SINGLE, out.data(), 13).size, 11u);
}

TEST(CutImageRewrite, KeepsTrailingBytesAndLeavesAMalformedFileAsItWas) {
    // The first record closes with two zeros and the second already with one. Only the first
    // shrinks, its length word going from 4 to 3, and everything behind it moves down by one byte.
    Bytes file = cutFile(2, 2, {{0x82, 0x05, 0x00, 0x00}, {0x82, 0x06, 0x00}});
    file.push_back(0x99);
    file.resize(closeCutRowsWithSingleByte(file.data(), file.size()));
    EXPECT_EQ(file,
              (Bytes{2, 0, 2, 0, 0, 0, 3, 0, 0x82, 0x05, 0x00, 3, 0, 0x82, 0x06, 0x00, 0x99}));

    // In the first two files the first record could be shortened and the fault comes later.
    // Nothing may be written until the whole file has been checked, or the copy would differ from
    // the original.
    const Bytes bad[] = {
        cutFile(2, 2, {{0x82, 0x05, 0x00, 0x00}}),                     // second record missing
        cutFile(2, 2, {{0x82, 0x05, 0x00, 0x00}, {0x83, 0x06, 0x00}}), // run past the width
        Bytes{2, 0, 2, 0, 1, 0},                                       // reserved word
    };
    for (const Bytes& original : bad) {
        Bytes copy = original;
        EXPECT_EQ(closeCutRowsWithSingleByte(copy.data(), copy.size()), 0u);
        EXPECT_EQ(copy, original);
    }
}

// The single-byte rewrite streamed from a source to a sink: the same bytes
// as the rewrite in place, less what follows the image.
TEST(CutImageRewrite, StreamedGivesTheBytesOfTheRewriteInPlace) {
    // The vector is passed as the context pointer, so it must outlive the sink built here.
    auto sinkTo = [](Bytes* out) {
        return CutByteSink{out, [](void* context, const uint8_t* bytes, size_t count) {
                               auto* sunk = static_cast<Bytes*>(context);
                               sunk->insert(sunk->end(), bytes, bytes + count);
                               return true;
                           }};
    };
    Bytes scratch(0xFFFF);
    const Bytes pixels = randomImage(300, 7, 3);
    Bytes file(maxCutFileSize(300, 7) + 1);
    file.resize(
        encodeCutImage(pixels.data(), 300, 300, 7, CUT_CLOSE_AS_PACKED, file.data(), file.size())
            .size);
    Bytes inPlace = file;
    inPlace.resize(closeCutRowsWithSingleByte(inPlace.data(), inPlace.size()));
    file.insert(file.end(), {1, 2, 3}); // after the image: not copied
    MemorySource source{&file, 0};
    Bytes streamed;
    EXPECT_TRUE(copyCutRowsWithSingleByte({&source, MemorySource::read}, scratch.data(),
                                          sinkTo(&streamed)));
    EXPECT_EQ(streamed, inPlace);

    const Bytes bad[] = {
        cutFile(2, 2, {{0x82, 0x05, 0x00, 0x00}}),                     // second record missing
        cutFile(2, 2, {{0x82, 0x05, 0x00, 0x00}, {0x83, 0x06, 0x00}}), // run past the width
        Bytes{2, 0, 2, 0, 1, 0},                                       // reserved word
    };
    // Only the result is checked, not what reached the sink before the fault was met.
    for (const Bytes& original : bad) {
        MemorySource from{&original, 0};
        Bytes out;
        EXPECT_FALSE(
            copyCutRowsWithSingleByte({&from, MemorySource::read}, scratch.data(), sinkTo(&out)));
    }
    // A sink that fails ends the copy.
    MemorySource again{&file, 0};
    // Read from a fresh source over the well-formed file, so the false result can come only from
    // the sink.
    EXPECT_FALSE(
        copyCutRowsWithSingleByte({&again, MemorySource::read}, scratch.data(),
                                  {nullptr, [](void*, const uint8_t*, size_t) { return false; }}));
}

TEST(CaseVariant, TheLowestNameInByteOrderAmongAsciiCaseVariants) {
    const struct {
        const char* wanted;
        std::vector<const char*> names;
        // Index into names, or -1 when no name matches. Capitals sort before small letters, so
        // A.PAL (0x41 first) is chosen over a.Pal (0x61 first).
        int chosen;
    } cases[] = {
        {"a.pal", {"A.PAL", "a.Pal", "b.pal"}, 0},
        {"A.PAL", {"a.pal", "A.pal"}, 1},
        {"a.pal", {"a.pal"}, 0},
        {"a.pal", {"a.pa", "a.pall", "b.pal"}, -1},
        {"zz", {"ZZ", "zZ", "Zz"}, 0},
        // Only ASCII letters fold: bytes of other characters must be equal.
        {"\xc3\xa0.pal", {"\xc3\x80.PAL", "\xc3\xa0.PAL"}, 1},
        {"[.pal", {"{.pal"}, -1},
        {"x", {}, -1},
    };
    // The pairs [ and {, and the bytes A0 and 80, differ by 0x20 just as a letter and its capital
    // do. A fold that ignored that bit in every byte would match them wrongly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(chooseCaseVariant(c.wanted, c.names.data(), c.names.size()), c.chosen);
    }
}

} // namespace
