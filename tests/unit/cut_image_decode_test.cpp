// SPDX-License-Identifier: MIT
// The whole-image decode, which unpacks each row in its place and fills it
// past its pixels afterwards, against the same decode done as the rules say
// by the byte-by-byte decoder, each row carried down first
// (tests/support/image_reference.h), with every decoder kernel this CPU
// runs: the benchmarks' kinds of image, damaged and cut short, rows that end
// early or run past the width, random rows, and widths around the kernels'
// limits. The file and the pixels end against an
// inaccessible page, so that a read past the file or a write past the
// pixels faults; rows are apart by a stride with bytes between them that
// must stay as they were.
#include "format/cut_image.h"
#include "format/unpack_kernels.h"
#include "image_reference.h"
#include "images.h"
#include "row_cases.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Memory whose last byte is followed by an inaccessible page.
class Fenced {
  public:
    explicit Fenced(const Bytes& bytes) : size_(bytes.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        inside_ = (size_ + page - 1) / page * page;
        if (inside_ == 0) {
            inside_ = page;
        }
        total_ = inside_ + page;
        void* base =
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        base_ = static_cast<uint8_t*>(base);
        EXPECT_EQ(mprotect(base_ + inside_, page, PROT_NONE), 0);
        if (size_ != 0) {
            memcpy(data(), bytes.data(), size_);
        }
    }
    ~Fenced() { munmap(base_, total_); }
    Fenced(const Fenced&) = delete;
    Fenced& operator=(const Fenced&) = delete;

    uint8_t* data() { return base_ + inside_ - size_; }
    Bytes bytes() { return Bytes(data(), data() + size_); }

  private:
    size_t size_;
    size_t inside_ = 0;
    size_t total_ = 0;
    uint8_t* base_ = nullptr;
};

Bytes header(uint16_t width, uint16_t height) {
    Bytes file(CUT_HEADER_SIZE);
    writeCutHeader(file.data(), width, height);
    return file;
}

void addRecord(Bytes& file, const Bytes& packed) {
    const size_t at = file.size();
    file.resize(at + CUT_LENGTH_SIZE);
    writeWord16(file.data() + at, static_cast<uint16_t>(packed.size()));
    file.insert(file.end(), packed.begin(), packed.end());
}

// The packed row of pixels, as the encoder writes it.
Bytes packed(const Bytes& pixels) {
    Bytes out;
    out.resize(rowcases::referencePack(pixels, out));
    return out;
}

// What a buffer holds before the decode: a different byte at each place.
Bytes before(size_t size, uint8_t seed) {
    Bytes pixels(size);
    for (size_t i = 0; i < size; ++i) {
        pixels[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return pixels;
}

// decodeCutImage with each kernel against the reference, the file and the
// pixels fenced; stride and room as given (room 0: every row).
void expectAsReference(const Bytes& file, size_t stride = 0, size_t room = 0) {
    CutHeader header{};
    readCutImageHeader(file.data(), file.size(), &header);
    if (stride == 0) {
        stride = header.width;
    }
    if (room == 0) {
        room = header.height == 0 ? 1 : (header.height - 1) * stride + header.width;
    }
    const Bytes start = before(room, static_cast<uint8_t>(file.size()));
    for (const UnpackKernel kernel : imageref::runningKernels()) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        Bytes expected = start;
        const imageref::Decoded want =
            imageref::decodeImage(file.data(), file.size(), expected, stride, kernel);
        Fenced fencedFile(file);
        Fenced pixels(start);
        const CutDecodeResult got =
            decodeCutImageWith(kernel, fencedFile.data(), file.size(), pixels.data(), stride, room);
        if (want.end == CUT_DECODE_NO_IMAGE) {
            ASSERT_EQ(got.end, CUT_DECODE_NO_IMAGE);
            continue;
        }
        ASSERT_EQ(got.end, want.end);
        ASSERT_EQ(got.rows, want.rows);
        ASSERT_EQ(got.fault, want.fault);
        ASSERT_EQ(got.faultOffset, want.faultOffset);
        ASSERT_EQ(got.imageEnd, want.imageEnd);
        // Every byte: the rows, the bytes between them, the rows not reached.
        ASSERT_TRUE(pixels.bytes() == expected) << "the pixels differ";
        ASSERT_TRUE(fencedFile.bytes() == file) << "the file was written";
    }
}

// An image of a benchmark kind packed as a file.
Bytes benchFile(const char* kind, uint32_t width, uint32_t height) {
    const BenchImage image = makeBenchImage(kind, width, height);
    Bytes file = header(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    const Bytes records = packBenchImage(image);
    file.insert(file.end(), records.begin(), records.end());
    return file;
}

TEST(CutImageDecodeInPlace, BenchmarkImagesWholeAndDamaged) {
    std::mt19937 random(2027);
    for (const char* kind : BENCH_IMAGE_KINDS) {
        SCOPED_TRACE(kind);
        const Bytes file = benchFile(kind, 700, 23);
        expectAsReference(file);
        // A stride with bytes between the rows, and room that ends inside a
        // row.
        expectAsReference(file, 777);
        expectAsReference(file, 700, 700 * 9 + 5);
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(round);
            Bytes damaged = file;
            for (int n = static_cast<int>(random() % 3); n >= 0; --n) {
                const size_t at = CUT_HEADER_SIZE + random() % (damaged.size() - CUT_HEADER_SIZE);
                damaged[at] = static_cast<uint8_t>(random() % 2 ? random() : damaged[at] ^ 0x80);
            }
            if (random() % 4 == 0) {
                damaged.resize(CUT_HEADER_SIZE + random() % (damaged.size() - CUT_HEADER_SIZE));
            }
            expectAsReference(damaged);
        }
    }
}

// A row at fault among good ones: the rows before it delivered, it holding
// the row above with what unpackRow leaves of it (not what the caller's
// buffer held there), the rows after it as they were.
TEST(CutImageDecodeInPlace, ARowAtFaultHoldsTheRowAboveAndTheRowsAfterItStay) {
    const uint32_t width = 500;
    std::mt19937 random(5);
    std::vector<Bytes> rows;
    for (int y = 0; y < 8; ++y) {
        // Short runs and literals: rows the wide kernels take, which write
        // past a group before the next one is stored.
        rows.push_back(packed(rowcases::runsRow(random, width, 6, 5)));
    }
    const Bytes overLong = packed(Bytes(width + 1, 9)); // one pixel past the width
    Bytes badClosing = rows[0];
    badClosing.back() = 0x01;
    Bytes literalIntoClosing = rows[0];
    literalIntoClosing.insert(literalIntoClosing.end() - 1, {0x05, 1, 2});
    for (const Bytes* bad :
         {&overLong, &std::as_const(badClosing), &std::as_const(literalIntoClosing)}) {
        for (uint32_t at = 0; at < 6; ++at) {
            SCOPED_TRACE("bad row " + std::to_string(at));
            Bytes file = header(width, 8);
            for (uint32_t y = 0; y < 8; ++y) {
                addRecord(file, y == at ? *bad : rows[y]);
            }
            expectAsReference(file);
        }
    }
}

// Rows that end early keep the end of the row above (the first, zeros),
// also rows of no pixels; records missing, empty or cut short end the
// decode with the row at fault holding the row above.
TEST(CutImageDecodeInPlace, ShortRowsAndRecordFaults) {
    const uint32_t width = 300;
    Bytes longRow(width);
    for (uint32_t x = 0; x < width; ++x) {
        longRow[x] = static_cast<uint8_t>(x * 5 % 13);
    }
    const Bytes full = packed(longRow);
    const Bytes shortRow = packed(Bytes(longRow.begin(), longRow.begin() + 190));
    const Bytes empty = {0x00};
    const std::vector<std::vector<Bytes>> images = {
        {shortRow, full, shortRow, shortRow, empty, full, shortRow},
        {full, shortRow, empty, empty, shortRow},
    };
    for (const auto& records : images) {
        Bytes file = header(width, static_cast<uint16_t>(records.size()));
        for (const Bytes& record : records) {
            addRecord(file, record);
        }
        expectAsReference(file);
        for (size_t cut = file.size() - 1; cut > file.size() - 400; cut -= 37) {
            expectAsReference(Bytes(file.begin(), file.begin() + cut));
        }
        Bytes emptyRecord = file;
        emptyRecord.resize(CUT_HEADER_SIZE + CUT_LENGTH_SIZE + records[0].size());
        addRecord(emptyRecord, {});
        addRecord(emptyRecord, full);
        expectAsReference(emptyRecord);
    }
}

// Random rows, mostly good, into widths around the wide kernels' limits and
// up to the largest.
TEST(CutImageDecodeInPlace, RandomRowsAtManyWidths) {
    std::mt19937 random(99);
    const uint16_t widths[] = {1, 31, 32, 33, 63, 64, 65, 200, 1000, 4096, 65535};
    for (const uint16_t width : widths) {
        SCOPED_TRACE(width);
        for (int round = 0; round < 12; ++round) {
            const auto height = static_cast<uint32_t>(1 + random() % 9);
            Bytes file = header(width, static_cast<uint16_t>(height));
            for (uint32_t y = 0; y < height; ++y) {
                if (random() % 3 == 0) {
                    addRecord(file, rowcases::randomRow(random));
                    continue;
                }
                // A row of about the width, of runs and literals.
                const size_t pixels = random() % 5 == 0 ? random() % (width + 1u) : width;
                Bytes row = rowcases::runsRow(random, pixels, 1 + random() % 40, 1 + random() % 9);
                if (row.empty()) {
                    row.push_back(0);
                }
                addRecord(file, packed(row));
            }
            expectAsReference(file);
        }
    }
}

// Groups of a packed row written out by hand.
Bytes run(uint32_t count, uint8_t value) {
    return {static_cast<uint8_t>(0x80 | count), value};
}

Bytes literal(uint32_t count) {
    Bytes group{static_cast<uint8_t>(count)};
    for (uint32_t i = 0; i < count; ++i) {
        group.push_back(static_cast<uint8_t>(i * 29 + count));
    }
    return group;
}

// A literal of count pixels with a byte fewer: the closing byte after it is
// its last.
Bytes literalShort(uint32_t count) {
    Bytes group = literal(count);
    group.pop_back();
    return group;
}

// Runs of count pixels each, values stepping from first.
Bytes runs(size_t how_many, uint32_t count, uint8_t first) {
    Bytes groups;
    for (size_t i = 0; i < how_many; ++i) {
        const Bytes group = run(count, static_cast<uint8_t>(first + i * 41));
        groups.insert(groups.end(), group.begin(), group.end());
    }
    return groups;
}

Bytes row(std::initializer_list<Bytes> groups, uint8_t closing = 0x00) {
    Bytes packed;
    for (const Bytes& group : groups) {
        packed.insert(packed.end(), group.begin(), group.end());
    }
    packed.push_back(closing);
    return packed;
}

struct LongRunsCase {
    const char* name;
    uint16_t width;
    std::vector<Bytes> rows;
};

// Rows of long runs (8 pixels of line or more per packed byte), which the
// whole-image decode fills 128 bytes a run whatever the run's length: up to
// the line's end and the closing byte, literals among the runs, rows that
// end early (filled past them from the row above), and faults near the end.
TEST(CutImageDecodeInPlace, RowsOfLongRuns) {
    const std::vector<LongRunsCase> cases = {
        {"runs up to the line's end",
         1016,
         {row({runs(8, 127, 3)}), row({runs(7, 127, 9), run(127, 1)}, 0x80)}},
        {"the smallest lines",
         128,
         {row({run(127, 5), run(1, 6)}), row({run(128 - 127, 7), run(127, 8)}),
          row({run(120, 2)})}},
        {"a line one byte longer", 129, {row({run(127, 5), run(2, 6)}), row({run(127, 4)})}},
        {"rows that end early",
         2000,
         {row({runs(15, 127, 1)}), row({runs(3, 100, 7)}), row({run(1, 2)}), row({})}},
        {"literals among the runs",
         3000,
         {row({runs(5, 120, 2), literal(1), runs(4, 127, 8), literal(40), literal(0), run(30, 9),
               literal(32), literal(33), runs(12, 127, 4)}),
          row({literal(127), runs(18, 126, 5), literal(3)}), row({runs(3, 127, 1), literal(100)})}},
        {"a literal just before the closing byte",
         4096,
         {row({runs(20, 127, 6), literal(5)}), row({runs(20, 127, 6), literal(40)})}},
        {"a run whose value byte is the closing byte",
         4096,
         {row({runs(10, 127, 6)}), row({runs(10, 127, 3), Bytes{0x90}})}},
        {"a literal into the closing byte",
         4096,
         {row({runs(10, 127, 6)}), row({runs(10, 127, 3), Bytes{60, 1, 2, 3, 4, 5}})}},
        {"a literal whose last byte is the closing byte",
         4096,
         {row({runs(10, 127, 6)}), row({runs(10, 127, 3), literalShort(40)})}},
        {"a short literal whose last byte is the closing byte",
         4096,
         {row({runs(10, 127, 6)}), row({runs(10, 127, 3), literalShort(20)})}},
        {"a short literal into the closing byte",
         4096,
         {row({runs(10, 127, 6)}), row({runs(10, 127, 3), Bytes{20, 1, 2, 3}})}},
        {"a bad closing byte", 2000, {row({runs(10, 127, 6)}), row({runs(10, 127, 3)}, 0x01)}},
        {"a pixel too many", 1016, {row({runs(8, 127, 3)}), row({runs(8, 127, 3), run(1, 1)})}},
        {"runs far past the line", 1016, {row({runs(8, 127, 3)}), row({runs(30, 127, 2)})}},
    };
    for (const LongRunsCase& test : cases) {
        SCOPED_TRACE(test.name);
        Bytes file = header(test.width, static_cast<uint16_t>(test.rows.size()));
        for (const Bytes& packedRow : test.rows) {
            ASSERT_GE(test.width, 8 * packedRow.size()) << "not a row of long runs";
            addRecord(file, packedRow);
        }
        expectAsReference(file);
        expectAsReference(file, test.width + 3u);
        // Room that ends inside the last row, and before the end of its runs.
        expectAsReference(file, test.width, (test.rows.size() - 1) * test.width + test.width / 2);
    }
}

// Random images of long runs with now and then a literal, rows ending early
// or past the width, and damaged.
TEST(CutImageDecodeInPlace, RandomRowsOfLongRuns) {
    std::mt19937 random(314);
    const uint16_t widths[] = {128, 129, 200, 1000, 4096};
    for (const uint16_t width : widths) {
        SCOPED_TRACE(width);
        for (int round = 0; round < 20; ++round) {
            const auto height = static_cast<uint32_t>(1 + random() % 6);
            Bytes file = header(width, static_cast<uint16_t>(height));
            for (uint32_t y = 0; y < height; ++y) {
                Bytes pixels;
                const size_t wanted = random() % 4 == 0 ? random() % (width + 200u) : width;
                while (pixels.size() < wanted) {
                    if (random() % 8 == 0) {
                        for (size_t n = random() % 50; n > 0; --n) {
                            pixels.push_back(static_cast<uint8_t>(random()));
                        }
                    } else {
                        pixels.insert(pixels.end(),
                                      random() % 3 == 0 ? 16 + random() % 44 : 60 + random() % 200,
                                      static_cast<uint8_t>(random()));
                    }
                }
                pixels.resize(wanted);
                Bytes packedRow = pixels.empty() ? Bytes{0x00} : packed(pixels);
                if (random() % 5 == 0) {
                    packedRow[random() % packedRow.size()] ^=
                        static_cast<uint8_t>(1 << random() % 8);
                } else if (random() % 5 == 0 && packedRow.size() >= 4) {
                    // Bytes before the closing one gone: a row ending in a
                    // run's count byte, or a literal short of its bytes.
                    packedRow.erase(packedRow.end() - 2 - random() % 3, packedRow.end() - 1);
                }
                addRecord(file, packedRow);
            }
            expectAsReference(file);
            expectAsReference(file, width + 1u);
        }
    }
}

} // namespace
