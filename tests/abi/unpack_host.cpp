// SPDX-License-Identifier: MIT
// The row codec's kernels as the 32-bit build compiles them, under Wine:
// every decoder kernel this CPU runs against a byte-by-byte reference on
// random rows (long rows of short groups, as photographs have, and short
// ones, some cut short, overlong or badly closed), into lines that hold a
// different byte at each place. Each record and each line is placed twice:
// against an inaccessible page after its last byte, then against one before
// its first byte (with a guard zone after it, which must stay as it was), so
// that a kernel that reads or writes one byte outside either faults. Then
// the whole-image decode with each kernel against the row-by-row decode, on
// images of long runs (which it fills 128 bytes a run) and of random rows,
// the file and the pixels against the page after them. Then every encoder
// kernel against the byte-by-byte encoder.
#include "format/cut_format.h"
#include "format/cut_image.h"
#include "format/pack_kernels.h"
#include "format/unpack_kernels.h"
#include "image_reference.h"
#include "row_cases.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using rowcases::Bytes;

constexpr size_t GUARD = 64;

// Pages of accessible memory between two inaccessible ones, for a record or
// a line: placed at the end, its last byte is the last before the page
// after; placed at the start, its first byte is the first after the page
// before.
class FencedBytes {
  public:
    explicit FencedBytes(size_t capacity) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        inside_ = (capacity + page_ - 1) / page_ * page_;
        base_ = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, inside_ + 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        if (base_ == nullptr || !VirtualProtect(base_, page_, PAGE_NOACCESS, &old) ||
            !VirtualProtect(base_ + page_ + inside_, page_, PAGE_NOACCESS, &old)) {
            printf("FAIL: cannot fence %zu bytes\n", capacity);
            exit(1);
        }
    }
    ~FencedBytes() { VirtualFree(base_, 0, MEM_RELEASE); }
    FencedBytes(const FencedBytes&) = delete;
    FencedBytes& operator=(const FencedBytes&) = delete;

    // bytes copied in, against the page after (atEnd) or before.
    uint8_t* place(const Bytes& bytes, bool atEnd) {
        uint8_t* at = base_ + page_ + (atEnd ? inside_ - bytes.size() : 0);
        if (!bytes.empty()) {
            memcpy(at, bytes.data(), bytes.size());
        }
        return at;
    }

  private:
    size_t page_ = 0;
    size_t inside_ = 0;
    uint8_t* base_ = nullptr;
};

// Where a fault happened, for the message.
int currentRound = -1;
int currentKernel = -1;
const char* currentPlace = "";

LONG WINAPI reportFault(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    printf("FAIL: round %d, kernel %d, %s: exception 0x%08lx (%s at %p)\n", currentRound,
           currentKernel, currentPlace, static_cast<unsigned long>(record->ExceptionCode),
           record->NumberParameters >= 2 && record->ExceptionInformation[0] ? "write" : "read",
           record->NumberParameters >= 2 ? reinterpret_cast<void*>(record->ExceptionInformation[1])
                                         : nullptr);
    fflush(stdout);
    ExitProcess(1);
}

} // namespace

int main() {
    SetUnhandledExceptionFilter(reportFault);
    // The longest record and line a CUT file holds, guard zone included.
    FencedBytes recordSpace(65536);
    FencedBytes lineSpace(65536 + GUARD);
    std::mt19937 random(20240502);
    int checked = 0;
    int failed = 0;
    for (int round = 0; round < 20000; ++round) {
        const rowcases::RowCase c = rowcases::randomCase(random, GUARD);
        const Bytes& packed = c.packed;
        const uint16_t lineLength = c.lineLength;
        const Bytes& before = c.before;
        Bytes expected(before.begin(), before.begin() + lineLength);
        const bool good = rowcases::referenceUnpack(packed, expected) == 1;
        const Bytes lineOnly(before.begin(), before.begin() + lineLength);
        currentRound = round;
        for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
            if (!unpackKernelRuns(kernel)) {
                continue;
            }
            currentKernel = static_cast<int>(kernel);
            for (const bool atEnd : {true, false}) {
                currentPlace = atEnd ? "record and line against the page after them"
                                     : "record and line against the page before them";
                const uint8_t* record = recordSpace.place(packed, atEnd);
                // At the end, the line alone; at the start, with its guard zone.
                uint8_t* line = lineSpace.place(atEnd ? lineOnly : before, atEnd);
                const int result = unpackRowWith(kernel, static_cast<uint16_t>(packed.size()),
                                                 record, line, lineLength);
                const bool guardKept =
                    atEnd || memcmp(line + lineLength, before.data() + lineLength, GUARD) == 0;
                const bool lineRight = !good || memcmp(line, expected.data(), lineLength) == 0;
                ++checked;
                if (result != (good ? 1 : 0) || !guardKept || !lineRight) {
                    if (++failed <= 10) {
                        printf("FAIL: round %d, kernel %d, %s: result %d, guard %s, line %s\n",
                               round, static_cast<int>(kernel), currentPlace, result,
                               guardKept ? "kept" : "written", lineRight ? "right" : "wrong");
                    }
                }
            }
        }
    }
    printf("kernels:");
    for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
        printf(" %d %s", static_cast<int>(kernel), unpackKernelRuns(kernel) ? "runs" : "absent");
    }
    printf("\n%d checked, %d failed\n", checked, failed);

    // Whole images: rows of long runs with now and then a literal, ending
    // early or past the width, some damaged, and random rows among them.
    FencedBytes fileSpace(65536);
    FencedBytes imageSpace(size_t{4096} * 8);
    int imagesChecked = 0;
    const uint16_t widths[] = {128, 129, 200, 1000, 4096};
    for (int round = 0; round < 2000; ++round) {
        const uint16_t width = widths[round % 5];
        const auto height = static_cast<uint16_t>(1 + random() % 8);
        Bytes file(CUT_HEADER_SIZE);
        writeCutHeader(file.data(), width, height);
        for (uint16_t y = 0; y < height; ++y) {
            Bytes packed;
            if (random() % 6 == 0) {
                packed = rowcases::randomRow(random);
            } else {
                Bytes pixels;
                const size_t wanted = random() % 4 == 0 ? random() % (width + 200u) : width;
                while (pixels.size() < wanted) {
                    const bool literal = random() % 8 == 0;
                    const size_t n = literal             ? random() % 50
                                     : random() % 3 == 0 ? 16 + random() % 44
                                                         : 60 + random() % 200;
                    const auto value = static_cast<uint8_t>(random());
                    for (size_t i = 0; i < n; ++i) {
                        pixels.push_back(literal ? static_cast<uint8_t>(random()) : value);
                    }
                }
                pixels.resize(wanted);
                packed.resize(rowcases::referencePack(pixels, packed));
                if (random() % 8 == 0) {
                    packed[random() % packed.size()] ^= static_cast<uint8_t>(1 << random() % 8);
                } else if (random() % 8 == 0 && packed.size() >= 4) {
                    // Bytes before the closing one gone: a row ending in a
                    // run's count byte, or a literal short of its bytes.
                    packed.erase(packed.end() - 2 - random() % 3, packed.end() - 1);
                }
            }
            const size_t at = file.size();
            file.resize(at + CUT_LENGTH_SIZE);
            writeWord16(file.data() + at, static_cast<uint16_t>(packed.size()));
            file.insert(file.end(), packed.begin(), packed.end());
        }
        const size_t room = size_t{width} * height;
        Bytes start(room);
        for (size_t i = 0; i < room; ++i) {
            start[i] = static_cast<uint8_t>(round + i * 7);
        }
        currentRound = round;
        for (const UnpackKernel kernel : {UNPACK_PLAIN, UNPACK_SSE2, UNPACK_AVX2}) {
            if (!unpackKernelRuns(kernel)) {
                continue;
            }
            currentKernel = static_cast<int>(kernel);
            currentPlace = "whole image: file and pixels against the page after them";
            Bytes expected = start;
            const imageref::Decoded want =
                imageref::decodeImage(file.data(), file.size(), expected, width, kernel);
            const uint8_t* fenced = fileSpace.place(file, true);
            uint8_t* pixels = imageSpace.place(start, true);
            const CutDecodeResult got =
                decodeCutImageWith(kernel, fenced, file.size(), pixels, width, room);
            ++imagesChecked;
            if (got.end != want.end || got.rows != want.rows || got.fault != want.fault ||
                got.faultOffset != want.faultOffset || got.imageEnd != want.imageEnd ||
                memcmp(pixels, expected.data(), room) != 0) {
                if (++failed <= 20) {
                    printf("FAIL: image round %d, width %u, kernel %d: end %d, rows %u\n", round,
                           width, static_cast<int>(kernel), got.end, got.rows);
                }
            }
        }
    }
    printf("%d images checked, %d failed\n", imagesChecked, failed);

    // The encoder's kernels against the byte-by-byte encoder, on rows of
    // runs of every scale and on noise, of widths up to past 64 marks' word;
    // the pixels against the page after them, so that a read past the row
    // faults.
    FencedBytes pixelSpace(65536);
    int packChecked = 0;
    for (int round = 0; round < 4000; ++round) {
        const size_t width = round % 4 == 0 ? random() % 70000 % 65536 : random() % 700;
        Bytes pixels = round % 3 == 0
                           ? Bytes(width)
                           : rowcases::runsRow(random, width, 1 + random() % 200, 1 + random() % 8);
        if (round % 3 == 0) {
            for (auto& pixel : pixels) {
                pixel = static_cast<uint8_t>(random() % (round % 2 ? 2 : 256));
            }
        }
        Bytes expected;
        const size_t expectedLength = rowcases::referencePack(pixels, expected);
        const uint32_t size = static_cast<uint32_t>(
            std::min<size_t>(maxPackedLength(static_cast<uint32_t>(width)) + 1, 65535));
        for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
            if (!packKernelRuns(kernel)) {
                continue;
            }
            Bytes packed(size + GUARD, 0xA5);
            currentRound = round;
            currentKernel = static_cast<int>(kernel);
            currentPlace = "pixels against the page after them";
            const uint8_t* row = pixelSpace.place(pixels, true);
            uint16_t length = 0;
            const int32_t status = packRowWith(kernel, static_cast<uint32_t>(width), row,
                                               packed.data(), size, &length);
            const bool right = expectedLength < size
                                   ? status == PACK_OK && length == expectedLength &&
                                         memcmp(packed.data(), expected.data(), length) == 0
                                   : status == PACK_ERR_NO_ROOM;
            bool guardKept = true;
            for (size_t i = size; i < packed.size(); ++i) {
                guardKept = guardKept && packed[i] == 0xA5;
            }
            ++packChecked;
            if (!right || !guardKept) {
                if (++failed <= 20) {
                    printf("FAIL: pack round %d, width %zu, kernel %d: status %d, length %u, "
                           "guard %s\n",
                           round, width, static_cast<int>(kernel), status, length,
                           guardKept ? "kept" : "written");
                }
            }
        }
    }
    printf("pack kernels:");
    for (const PackKernel kernel : {PACK_PLAIN, PACK_SSE2, PACK_AVX2}) {
        printf(" %d %s", static_cast<int>(kernel), packKernelRuns(kernel) ? "runs" : "absent");
    }
    printf("\n%d checked, %d failed in all\n", packChecked, failed);
    return failed == 0 ? 0 : 1;
}
