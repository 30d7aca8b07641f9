// SPDX-License-Identifier: MIT
#include "format/byte_copy.h"
#include "format/cpu_features.h"
#include "format/cut_format.h"
#include "format/pack_kernels.h"

#include <bit>

namespace {

// The encoder's longest group, one short of what a count byte can hold.
constexpr uint32_t MAX_GROUP = 126;
constexpr uint8_t RUN_FLAG = 0x80;

constexpr uint64_t ONES = 0x0101010101010101u;
constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Fu;

inline uint64_t loadWord(const uint8_t* p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// Index, in memory order, of the first non-zero byte of a word loaded from
// memory (the word is not 0).
inline uint32_t firstNonZeroByte(uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<uint32_t>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<uint32_t>(std::countl_zero(marks)) / 8;
    }
}

// The top bit of each byte of the result is set exactly where x has a zero
// byte (no false marks, unlike the shorter borrow trick).
inline uint64_t zeroBytes(uint64_t x) {
    return ~(((x & LOW7) + LOW7) | x | LOW7);
}

// Number of pixels equal to pixels[0], from 0 on, at most limit.
uint32_t runLength(const uint8_t* pixels, uint32_t limit) {
    const uint8_t value = pixels[0];
    const uint64_t pattern = value * ONES;
    uint32_t k = 0;
    for (; k + 8 <= limit; k += 8) {
        const uint64_t diff = loadWord(pixels + k) ^ pattern;
        if (diff != 0) {
            return k + firstNonZeroByte(diff);
        }
    }
    while (k < limit && pixels[k] == value) {
        ++k;
    }
    return k;
}

// The first q in [start, limit) at which three equal pixels start, or limit.
// Only pixels below n are read.
uint32_t tripleStart(const uint8_t* pixels, uint32_t start, uint32_t limit, uint32_t n) {
    uint32_t q = start;
    for (; q + 8 <= limit && q + 10 <= n; q += 8) {
        const uint64_t a = loadWord(pixels + q);
        const uint64_t b = loadWord(pixels + q + 1);
        const uint64_t c = loadWord(pixels + q + 2);
        const uint64_t triples = zeroBytes((a ^ b) | (b ^ c));
        if (triples != 0) {
            return q + firstNonZeroByte(triples);
        }
    }
    for (; q < limit; ++q) {
        if (q + 2 < n && pixels[q] == pixels[q + 1] && pixels[q] == pixels[q + 2]) {
            return q;
        }
    }
    return limit;
}

// The wide kernels' marks of one row (see equalNeighbourMarksSse2): bit i is
// set when pixel i equals pixel i + 1.
class NeighbourMarks {
  public:
    // True when the kernel is a wide one and the marks are made.
    bool make(PackKernel kernel, const uint8_t* pixels, uint32_t n) {
#if defined(__x86_64__) || defined(__i386__)
        if (kernel == PACK_AVX2) {
            equalNeighbourMarksAvx2(pixels, n, marks_);
            return true;
        }
        if (kernel == PACK_SSE2) {
            equalNeighbourMarksSse2(pixels, n, marks_);
            return true;
        }
#else
        (void)kernel;
        (void)pixels;
        (void)n;
#endif
        return false;
    }

    // As runLength: the pixels equal to pixel at, from at on, at most limit
    // (at least 1).
    uint32_t runLength(uint32_t at, uint32_t limit) const {
        uint32_t k = 1;
        for (uint32_t from = at; k < limit; from += 64) {
            const uint32_t equal = static_cast<uint32_t>(std::countr_one(from64(from)));
            k += equal;
            if (equal < 64) {
                break;
            }
        }
        return k < limit ? k : limit;
    }

    // As tripleStart: pixel q starts three equal pixels when marks q and
    // q + 1 are both set.
    uint32_t tripleStart(uint32_t start, uint32_t limit) const {
        for (uint32_t from = start; from < limit; from += 64) {
            const uint64_t triples = from64(from) & from64(from + 1);
            if (triples != 0) {
                const uint32_t q = from + static_cast<uint32_t>(std::countr_zero(triples));
                return q < limit ? q : limit;
            }
        }
        return limit;
    }

  private:
    // The 64 marks from bit i on.
    uint64_t from64(uint32_t i) const {
        const uint32_t word = i / 64;
        const uint32_t shift = i % 64;
        const uint64_t low = marks_[word] >> shift;
        return shift == 0 ? low : low | marks_[word + 1] << (64 - shift);
    }

    // At least the 57 marks from bit i on, by one unaligned load: the wide
    // kernels run on little-endian CPUs only, where mark i is bit i % 8 of
    // byte i / 8.
    uint64_t from57(uint32_t i) const {
        uint64_t bits;
        memcpy(&bits, reinterpret_cast<const uint8_t*>(marks_) + i / 8, sizeof bits);
        return bits >> (i % 8);
    }

    uint64_t marks_[PACK_MARK_WORDS];

    friend void packGroupsWide(const NeighbourMarks& marks, const uint8_t* pixels, uint32_t n,
                               uint32_t size, uint8_t* packed, uint32_t& pending, uint32_t& write,
                               uint32_t& input);
};

// The groups of the row's bulk, by the marks: while the row goes on for more
// than a longest group and one pixel, neither end rule applies (a run leaves
// at least two pixels, a literal stops before the last); while the packed
// row has room for a longest group and a 64-byte store, no group needs a
// check. A run shorter than 65 pixels and a literal that three equal pixels
// end within 64 take no branch of their own: each group stores its count
// byte and the 64 pixels from its start (a run's value is the first of
// them); what that writes past the group, the groups that follow write over,
// and the row's end clears. Leaves pending, write and input as the exact
// walk takes them.
void packGroupsWide(const NeighbourMarks& marks, const uint8_t* pixels, uint32_t n, uint32_t size,
                    uint8_t* packed, uint32_t& pending, uint32_t& write, uint32_t& input) {
    constexpr uint32_t ROW_MARGIN = MAX_GROUP + 3;
    constexpr uint32_t ROOM_MARGIN = MAX_GROUP + 66;
    if (n <= ROW_MARGIN || size <= ROOM_MARGIN) {
        return;
    }
    const uint32_t inputEnd = n - ROW_MARGIN;
    const uint32_t writeEnd = size - ROOM_MARGIN;
    uint32_t at = input;
    uint32_t count = pending;
    uint32_t out = write;
    constexpr uint64_t LOW57 = (uint64_t{1} << 57) - 1;
    while (at < inputEnd && out < writeEnd) {
        const uint64_t equal = marks.from57(at);
        const uint64_t triples = equal & marks.from57(at + 1);
        const uint64_t isRun = equal & 1;
        // A run ends at the first pixel that differs from the next one (and
        // takes it), a literal before the first three equal pixels.
        const uint64_t ends = triples ^ ((~equal ^ triples) & (0 - isRun));
        const auto run = static_cast<uint32_t>(0 - isRun); // all ones for a run
        uint32_t k;
        if (__builtin_expect((ends & LOW57) == 0, 0)) {
            // A run of 58 pixels or more, or a literal of 57 or more.
            if (run) {
                k = marks.runLength(at, MAX_GROUP);
                packed[out] = pixels[at];
            } else {
                k = marks.tripleStart(at, at + MAX_GROUP) - at;
                copyBytes(packed + out, pixels + at, k);
            }
        } else {
            k = static_cast<uint32_t>(std::countr_zero(ends)) + static_cast<uint32_t>(isRun);
            memcpy(packed + out, pixels + at, 64);
        }
        packed[count] = static_cast<uint8_t>(k | (RUN_FLAG & run));
        at += k;
        count = out + ((1 & run) | (k & ~run));
        out = count + 1;
    }
    pending = count;
    write = out;
    input = at;
}

int32_t noRoom(uint8_t* packed, uint32_t size, uint16_t* outLength) {
    memset(packed, 0, size);
    *outLength = 0;
    return PACK_ERR_NO_ROOM;
}

} // namespace

bool packKernelRuns(PackKernel kernel) {
    switch (kernel) {
    case PACK_PLAIN:
        return true;
#if defined(__x86_64__)
    case PACK_SSE2:
        return true;
#elif defined(__i386__)
    case PACK_SSE2:
        return cpuRunsSse2();
#endif
#if defined(__x86_64__) || defined(__i386__)
    case PACK_AVX2:
        return cpuRunsAvx2();
#endif
    default:
        return false;
    }
}

PackKernel bestPackKernel() {
    if (packKernelRuns(PACK_AVX2)) {
        return PACK_AVX2;
    }
    return packKernelRuns(PACK_SSE2) ? PACK_SSE2 : PACK_PLAIN;
}

int32_t packRow(uint32_t width, const uint8_t* pixels, uint8_t* packed, uint32_t packedSize,
                uint16_t* outLength) {
    return packRowWith(bestPackKernel(), width, pixels, packed, packedSize, outLength);
}

int32_t packRowWith(PackKernel kernel, uint32_t width, const uint8_t* pixels, uint8_t* packed,
                    uint32_t packedSize, uint16_t* outLength) {
    const uint32_t n = width & 0xFFFFu;
    const uint32_t size = packedSize & 0xFFFFu;
    NeighbourMarks marks;
    const bool wide = marks.make(kernel, pixels, n);

    // pending: the count byte of the group being built; write: where its next
    // byte goes (pending + 1 at the start of every group). Every group is
    // checked against size before it is stored.
    uint32_t pending = 0;
    uint32_t write = 1;
    uint32_t input = 0;
    if (wide) {
        packGroupsWide(marks, pixels, n, size, packed, pending, write, input);
    }
    while (input < n) {
        const uint32_t remaining = n - input;
        if (remaining >= 2 && pixels[input] == pixels[input + 1]) {
            const uint32_t most = remaining < MAX_GROUP ? remaining : MAX_GROUP;
            const uint32_t k =
                wide ? marks.runLength(input, most) : runLength(pixels + input, most);
            if (write >= size) {
                return noRoom(packed, size, outLength);
            }
            packed[pending] = static_cast<uint8_t>(RUN_FLAG + k);
            packed[write] = pixels[input];
            input += k;
            pending = write + 1;
            write += 2;
            // A single pixel left after a run becomes a run of one.
            if (n - input == 1) {
                if (write >= size) {
                    return noRoom(packed, size, outLength);
                }
                packed[pending] = RUN_FLAG + 1;
                packed[write] = pixels[input];
                ++input;
                ++write;
            }
        } else {
            // Two equal pixels stay in a literal; three end it.
            const uint32_t limit = remaining - 1 < MAX_GROUP ? n - 1 : input + MAX_GROUP;
            const uint32_t end =
                wide ? marks.tripleStart(input, limit) : tripleStart(pixels, input, limit, n);
            uint32_t c = end - input;
            const bool last = end == n - 1;
            // A single pixel left after a literal joins it (count up to 127).
            if (last) {
                ++c;
            }
            if (write + c > size) {
                return noRoom(packed, size, outLength);
            }
            packed[pending] = static_cast<uint8_t>(c);
            copyBytes(packed + write, pixels + input, c);
            input += c;
            write += c;
            if (!last) {
                pending = write;
                ++write;
            }
        }
    }

    // The count byte reserved after a final run (or in an empty row) stays 0
    // and reads as an empty literal; the closing byte is 0 as well, and so is
    // the byte past the row.
    const uint32_t zeroFrom = write == pending + 1 ? pending : write;
    const uint32_t length = write + 1;
    if (length >= size) {
        return noRoom(packed, size, outLength);
    }
    memset(packed + zeroFrom, 0, size - zeroFrom);
    *outLength = static_cast<uint16_t>(length);
    return PACK_OK;
}
