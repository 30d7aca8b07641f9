// SPDX-License-Identifier: MIT
#include "parallel_deflate.h"

#include <libdeflate.h>
#include <memory>
#include <new>
#include <string.h>
#include <system_error>
#include <thread>

namespace {

// The stream's bits, lowest first in each byte; reads past the end are
// noted, not made.
struct BitReader {
    const uint8_t* bytes;
    size_t size;
    uint64_t at = 0; // in bits
    bool overrun = false;

    // The first bit read becomes the lowest: 1, 0, 1 give 5. Past the end the result is 0, overrun
    // is set and the position stays, so a caller must test overrun before it relies on a value. A
    // count of 0 reads nothing.
    uint32_t bits(unsigned count) {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t byte = at >> 3;
            if (byte >= size) {
                overrun = true;
                return 0;
            }
            value |= static_cast<uint32_t>((bytes[byte] >> (at & 7)) & 1) << i;
            ++at;
        }
        return value;
    }
};

constexpr unsigned MAX_BITS = 15;
// The fixed code gives lengths to 288 symbols, the largest alphabet here, so one symbol table size
// fits every code.
constexpr unsigned LITLEN_CODES = 288;
constexpr unsigned DIST_CODES = 32;

// A canonical Huffman code by its lengths: how many codes of each length and
// the symbols in code order.
struct Huffman {
    uint16_t count[MAX_BITS + 1];
    uint16_t symbol[LITLEN_CODES];
};

// False for lengths that over-subscribe the code. (An incomplete code is
// allowed: deflate uses one for a single distance.)
bool buildHuffman(Huffman& h, const uint8_t* lengths, unsigned n) {
    memset(h.count, 0, sizeof h.count);
    for (unsigned s = 0; s < n; ++s) {
        ++h.count[lengths[s]];
    }
    // Counts the codes still free at the current length, doubling with each added bit. Three codes
    // of length 1 leave 2 - 3 = -1, more than can exist; the 32 distance codes of length 5 in a
    // fixed block leave exactly 0.
    int left = 1;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) {
            return false;
        }
    }
    // Each offset is where the symbols of that length start in the table. Filling them in rising
    // symbol order gives the canonical order decodeSymbol counts on. Length 0 means no code and
    // must be skipped, as offsets[0] is never set.
    uint16_t offsets[MAX_BITS + 2];
    offsets[1] = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
        offsets[len + 1] = static_cast<uint16_t>(offsets[len] + h.count[len]);
    }
    for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] != 0) {
            h.symbol[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        }
    }
    return true;
}

// The next symbol, or -1 for a code the lengths do not define.
int decodeSymbol(BitReader& in, const Huffman& h) {
    // Here first is the lowest code of the current length and index the number of shorter codes.
    // Lengths 2, 1, 2 for symbols 0, 1, 2 give the table 1, 0, 2. Reading bits 1, 1: at length 1,
    // code 1 is not below count 1, so index becomes 1, first 2 and code 2; at length 2, code 3
    // gives symbol[1 + 3 - 2], which is 2.
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
        code |= static_cast<int>(in.bits(1));
        const int count = h.count[len];
        if (code - first < count) {
            return h.symbol[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
        // A zero returned past the end can still complete a code above, so a symbol may come back
        // with overrun set; callers test for that themselves.
        if (in.overrun) {
            return -1;
        }
    }
    return -1;
}

// Extra bits after each length symbol, indexed from 257: symbol 265 has 1, symbol 284 has 5 and
// symbol 285 none.
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Skips the symbols of a Huffman-coded block up to its end-of-block code.
bool skipCodes(BitReader& in, const Huffman& litlen, const Huffman& dist) {
    for (;;) {
        const int symbol = decodeSymbol(in, litlen);
        // The fixed code also has codes for 286 and 287, which stand for nothing in deflate.
        if (symbol < 0 || symbol > 285) {
            return false;
        }
        if (symbol == 256) {
            return !in.overrun;
        }
        if (symbol > 256) {
            in.bits(LENGTH_EXTRA[symbol - 257]);
            const int d = decodeSymbol(in, dist);
            if (d < 0 || d > 29) {
                return false;
            }
            // Distance symbols 0 to 3 have no extra bits, then each pair has one more: 4 and 5
            // have 1, and 29 has 29 / 2 - 1 = 13.
            in.bits(d < 4 ? 0 : static_cast<unsigned>(d / 2 - 1));
        }
        if (in.overrun) {
            return false;
        }
    }
}

// Builds the two codes deflate defines for blocks that carry none. Both use up their code space
// exactly, so buildHuffman cannot fail on them; it keeps no pointer to lengths, which can
// therefore be filled again for the distances.
bool skipFixedBlock(BitReader& in) {
    uint8_t lengths[LITLEN_CODES];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    Huffman litlen;
    Huffman dist;
    buildHuffman(litlen, lengths, LITLEN_CODES);
    memset(lengths, 5, DIST_CODES);
    buildHuffman(dist, lengths, DIST_CODES);
    return skipCodes(in, litlen, dist);
}

// Reads the block's own codes in two stages: a small code for code lengths, then, through it, the
// lengths of the literal and distance codes. Only then can the data be skipped.
bool skipDynamicBlock(BitReader& in) {
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    const unsigned nlen = in.bits(5) + 257;
    const unsigned ndist = in.bits(5) + 1;
    const unsigned ncode = in.bits(4) + 4;
    if (nlen > 286 || ndist > 30) {
        return false;
    }
    // Holds first the 19 lengths of the code-length code, which arrive in the sequence of ORDER,
    // then at most 286 + 30 = 316 lengths of the two real codes.
    uint8_t lengths[LITLEN_CODES + DIST_CODES] = {};
    for (unsigned i = 0; i < ncode; ++i) {
        lengths[ORDER[i]] = static_cast<uint8_t>(in.bits(3));
    }
    Huffman lencode;
    if (!buildHuffman(lencode, lengths, 19)) {
        return false;
    }
    memset(lengths, 0, 19);
    unsigned index = 0;
    // Literal and distance lengths are one run, so a repeat may cross from the first code into the
    // second.
    while (index < nlen + ndist) {
        const int symbol = decodeSymbol(in, lencode);
        if (symbol < 0) {
            return false;
        }
        if (symbol < 16) {
            lengths[index++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat = 0;
        // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 writes 3
        // to 10 zeros and 18 writes 11 to 138.
        if (symbol == 16) {
            if (index == 0) {
                return false;
            }
            value = lengths[index - 1];
            repeat = 3 + in.bits(2);
        } else if (symbol == 17) {
            repeat = 3 + in.bits(3);
        } else {
            repeat = 11 + in.bits(7);
        }
        // Tested before the memset, so that a repeat cannot write past the lengths the header
        // announced.
        if (index + repeat > nlen + ndist || in.overrun) {
            return false;
        }
        memset(lengths + index, value, repeat);
        index += repeat;
    }
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) {
        return false;
    }
    Huffman litlen;
    Huffman dist;
    return buildHuffman(litlen, lengths, nlen) && buildHuffman(dist, lengths + nlen, ndist) &&
           skipCodes(in, litlen, dist);
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// One piece of the data and where its compressed bytes go.
struct Piece {
    const uint8_t* data;
    size_t size;
    uint8_t* out;
    size_t capacity;
    bool last;
    size_t written = 0; // 0 when the piece failed
};

// The empty stored block that closes every piece but the last: its 3-bit
// header (not final, stored) in the bits after the piece's end, the rest of
// that byte, then LEN 0 and NLEN 0xFFFF.
constexpr size_t CLOSING_BYTES = 1 + 4;

// Runs on a worker or on the calling thread. Failure shows only as written staying 0, which
// zlibCompressParallel looks for once all pieces are done.
void compressPiece(int level, Piece& piece) {
    libdeflate_compressor* compressor = threadCompressor(level);
    if (!compressor) {
        return;
    }
    // The closing bytes are held back from libdeflate, so the empty block has room after whatever
    // it writes. It returns 0 when the output does not fit.
    const size_t size = libdeflate_deflate_compress(compressor, piece.data, piece.size, piece.out,
                                                    piece.capacity - CLOSING_BYTES);
    if (size == 0 || piece.last) {
        piece.written = size;
        return;
    }
    DeflateEnd end{};
    if (!findDeflateEnd(piece.out, size, &end)) {
        return;
    }
    // libdeflate ends each piece as a complete stream; with the last block's final flag cleared, a
    // decoder goes on into the next piece.
    piece.out[end.finalFlagBit >> 3] &= static_cast<uint8_t>(~(1u << (end.finalFlagBit & 7)));
    // The stored block's header bits are zeros; so is the rest of its byte.
    const uint64_t headerEnd = end.endBit + 3;
    // With endBit 22 the header ends at bit 25, so at is 4: byte 2 keeps its low 6 bits, byte 3
    // becomes 0, and the lengths fill bytes 4 to 7. With endBit 21 it ends at bit 24 and the
    // lengths start at byte 3.
    size_t at = static_cast<size_t>((headerEnd + 7) >> 3);
    if ((end.endBit & 7) != 0) {
        piece.out[end.endBit >> 3] &= static_cast<uint8_t>((1u << (end.endBit & 7)) - 1);
    }
    for (size_t byte = static_cast<size_t>((end.endBit + 7) >> 3); byte < at; ++byte) {
        piece.out[byte] = 0;
    }
    const uint8_t lengths[4] = {0x00, 0x00, 0xFF, 0xFF};
    memcpy(piece.out + at, lengths, sizeof lengths);
    // The piece now ends on a whole byte, so the next one can be joined to it by moving bytes.
    piece.written = at + sizeof lengths;
}

} // namespace

libdeflate_compressor* threadCompressor(int level) {
    constexpr int LEVELS = 13; // libdeflate's 0 to 12
    // One set for each thread, as a compressor must not serve two threads at once. Each is made at
    // first use, kept for later calls and freed when its thread ends; a failed allocation is tried
    // again at the next call.
    thread_local Compressor compressors[LEVELS];
    if (level < 0 || level >= LEVELS) {
        return nullptr;
    }
    if (!compressors[level]) {
        compressors[level].reset(libdeflate_alloc_compressor(level));
    }
    return compressors[level].get();
}

bool findDeflateEnd(const uint8_t* stream, size_t size, DeflateEnd* end) {
    BitReader in{stream, size};
    for (;;) {
        // Noted for every block, because only the flag itself tells whether this is the last one.
        const uint64_t flagBit = in.at;
        const bool final = in.bits(1) != 0;
        const uint32_t type = in.bits(2);
        bool ok = false;
        if (type == 0) {
            // A stored block's lengths start at the next whole byte: bit 11 moves to 16. NLEN must
            // be the complement of LEN, and the bytes must lie inside the stream before the
            // position skips them.
            in.at = (in.at + 7) & ~uint64_t{7};
            const uint32_t length = in.bits(16);
            const uint32_t check = in.bits(16);
            ok = !in.overrun && (length ^ 0xFFFF) == check && (in.at >> 3) + length <= size;
            in.at += uint64_t{length} << 3;
        } else if (type == 1) {
            ok = skipFixedBlock(in);
        } else if (type == 2) {
            ok = skipDynamicBlock(in);
        }
        // Block type 3 is not defined and leaves ok false. On failure end is not written.
        if (!ok || in.overrun) {
            return false;
        }
        if (final) {
            *end = {flagBit, in.at};
            return true;
        }
    }
}

unsigned deflatePieces(size_t size, unsigned threads) {
    // Rounded down, so that no piece falls below DEFLATE_MIN_PIECE: data of 3.5 times that size
    // gives 3 pieces for 8 threads and 2 for 2.
    const size_t most = size / DEFLATE_MIN_PIECE;
    if (threads <= 1 || most < 2) {
        return 1;
    }
    return most < threads ? static_cast<unsigned>(most) : threads;
}

bool zlibCompressParallel(const uint8_t* data, size_t size, int level, unsigned threads,
                          std::vector<uint8_t>& out) {
    const unsigned count = deflatePieces(size, threads);
    libdeflate_compressor* sizing = threadCompressor(level);
    if (!sizing) {
        return false;
    }
    if (count == 1) {
        try {
            // A single piece needs no joining, and libdeflate writes the header and check itself.
            // The buffer starts at the worst-case size and is cut to what was written; a result of
            // 0 leaves it empty, which counts as failure.
            out.resize(libdeflate_zlib_compress_bound(sizing, size));
        } catch (const std::bad_alloc&) {
            return false;
        }
        out.resize(libdeflate_zlib_compress(sizing, data, size, out.data(), out.size()));
        return !out.empty();
    }
    std::vector<Piece> pieces(count);
    size_t total = 2 + 4; // zlib header and Adler-32
    const size_t share = size / count;
    for (unsigned i = 0; i < count; ++i) {
        const size_t from = i * share;
        // The last piece takes the remainder: 10 bytes in 3 pieces give 3, 3 and 4.
        const size_t length = i + 1 == count ? size - from : share;
        pieces[i] = {data + from, length, nullptr,
                     libdeflate_deflate_compress_bound(sizing, length) + CLOSING_BYTES,
                     i + 1 == count};
        total += pieces[i].capacity;
    }
    try {
        out.resize(total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Each piece gets a stretch of out as large as its capacity, so no two threads write the same
    // bytes. These pointers hold only while out is not resized, hence after the resize above and
    // until the pieces are joined.
    size_t at = 2;
    for (Piece& piece : pieces) {
        piece.out = out.data() + at;
        at += piece.capacity;
    }
    std::vector<std::thread> workers;
    workers.reserve(count - 1);
    unsigned next = 1; // piece 0 is the calling thread's
    for (; next < count; ++next) {
        try {
            workers.emplace_back(compressPiece, level, std::ref(pieces[next]));
        } catch (const std::system_error&) {
            break;
        }
    }
    compressPiece(level, pieces[0]);
    // Pieces for which no thread could be started are compressed here, one after another.
    for (unsigned i = next; i < count; ++i) {
        compressPiece(level, pieces[i]);
    }
    // Joined before any return below, since the workers use pieces and out.
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The header libdeflate writes for the level: deflate, 32 KiB window,
    // the level's class in FLEVEL, check bits making it a multiple of 31.
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    // For level 6 the header is 0x7880, which leaves 3 when divided by 31; adding 28 gives 0x789C.
    // At most 30 is added, so the FLEVEL bits stay as set.
    unsigned header = (0x78u << 8) | (flevel << 6);
    header += (31 - header % 31) % 31;
    out[0] = static_cast<uint8_t>(header >> 8);
    out[1] = static_cast<uint8_t>(header);
    size_t end = 2;
    for (const Piece& piece : pieces) {
        if (piece.written == 0) {
            return false;
        }
        // Closes the gaps left by unused capacity. A piece moves only towards the start and may
        // overlap its old place, so memcpy would not do.
        memmove(out.data() + end, piece.out, piece.written);
        end += piece.written;
    }
    // The check covers the uncompressed data and is stored highest byte first. Its 4 bytes were
    // counted in total, so the last resize never grows the buffer.
    const uint32_t adler = libdeflate_adler32(1, data, size);
    const uint8_t check[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                              static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    memcpy(out.data() + end, check, sizeof check);
    out.resize(end + sizeof check);
    return true;
}
