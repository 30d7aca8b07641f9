/* SPDX-License-Identifier: MIT */
// One zlib stream compressed on several threads. The data is cut into
// pieces, each compressed by libdeflate on its own; the pieces are joined into
// one stream by clearing the final-block flag of every piece but the last and
// closing each such piece with an empty stored block, which ends it on a byte
// boundary (as a zlib sync flush does). A piece starts with no dictionary: on
// the converter's images of a megabyte and more a piece, that costs about one
// part in ten thousand of the size.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vector>

// Where a raw deflate stream ends: the bit (counted from the first byte's
// lowest bit) holding its final block's BFINAL flag, and the bit just past
// the final block's end-of-block code.
struct DeflateEnd {
    uint64_t finalFlagBit;
    uint64_t endBit;
};

// Walks the blocks of a raw deflate stream of size bytes without inflating
// it. False when the stream is malformed or ends before its final block.
bool findDeflateEnd(const uint8_t* stream, size_t size, DeflateEnd* end);

// The pieces a compression of size bytes on up to threads threads uses: one
// for data under two pieces' worth (MIN_PIECE bytes each), so that small
// images keep libdeflate's single stream.
constexpr size_t DEFLATE_MIN_PIECE = size_t{1} << 18;
unsigned deflatePieces(size_t size, unsigned threads);

struct libdeflate_compressor;

// The calling thread's libdeflate compressor at level (0 to 12), kept for the
// thread's next image: a batch of small images would otherwise allocate and
// clear one for each. Null when none can be had.
libdeflate_compressor* threadCompressor(int level);

// Compresses data into out as one zlib stream at libdeflate's level, on up to
// threads threads (threads that cannot start leave their pieces to the
// calling thread). False when memory runs out.
bool zlibCompressParallel(const uint8_t* data, size_t size, int level, unsigned threads,
                          std::vector<uint8_t>& out);
