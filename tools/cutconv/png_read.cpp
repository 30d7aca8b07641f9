// SPDX-License-Identifier: MIT
#include "png_read.h"

#include "format/core_text.h"
#include "format/cut_format.h"
#include "format/messages.h"
#include "input_file.h"
#include "png_common.h"
#include "system_errors.h"

#include <algorithm>
#include <errno.h>
#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <new>
#include <png.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>
#include <zlib.h>

using namespace png_common;

void RowsMemory::operator()(uint8_t* bytes) const {
    if (mapped != 0) {
        munmap(bytes, mapped);
    } else {
        free(bytes);
    }
}

namespace {

// A greyscale image's palette: index i is the grey of level i.
void setGreyRamp(std::array<PaletteEntry, 256>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
        const auto level = static_cast<uint8_t>(i);
        palette[i] = {level, level, level, 0};
    }
}

struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) {
            fclose(file);
        }
    }
};

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::string pixelName(uint32_t x, uint32_t y) {
    std::string name(1, '('); // appended: see the note in reporter.cpp on -Wrestrict
    name.append(std::to_string(x)).append(", ").append(std::to_string(y)).append(")");
    return name;
}

// Why the pixel at (x, y) cannot be stored, in the format core's words.
std::string pixelFault(CutPngPixelFault fault, uint32_t x, uint32_t y) {
    return coreText(
        [&](char* out, size_t capacity) { return cutPngPixelFault(fault, x, y, out, capacity); });
}

// Maps the colours of a non-indexed image to indices in order of first use.
class ColourTable {
  public:
    // -1 when a 257th colour turns up.
    int indexOf(uint32_t rgb, std::array<PaletteEntry, 256>& palette) {
        if (count_ > 0 && rgb == lastColour_) {
            return lastIndex_;
        }
        auto found = indices_.find(rgb);
        int index;
        if (found != indices_.end()) {
            index = found->second;
        } else {
            if (count_ == 256) {
                return -1;
            }
            index = count_++;
            indices_.emplace(rgb, index);
            palette[static_cast<size_t>(index)] = {static_cast<uint8_t>(rgb >> 16),
                                                   static_cast<uint8_t>(rgb >> 8),
                                                   static_cast<uint8_t>(rgb), 0};
        }
        lastColour_ = rgb;
        lastIndex_ = index;
        return index;
    }

  private:
    std::unordered_map<uint32_t, int> indices_;
    int count_ = 0;
    uint32_t lastColour_ = 0;
    int lastIndex_ = 0;
};

// One row of RGBA samples (8 or 16 bits each, big-endian) to indices.
bool indexRgbaRow(const uint8_t* samples, bool sixteen, uint32_t width, uint32_t y,
                  uint8_t* indices, ColourTable& table, IndexedImage& image, std::string& error) {
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t channel[4];
        for (int c = 0; c < 4; ++c) {
            if (sixteen) {
                const uint8_t* sample = samples + (static_cast<size_t>(x) * 4 + c) * 2;
                const uint32_t value = static_cast<uint32_t>(sample[0] << 8 | sample[1]);
                // A CUT palette holds 8 bits per component; refuse what would change.
                if (!sixteenBitSampleFits(static_cast<uint16_t>(value))) {
                    error = pixelFault(CUT_PNG_INEXACT_16_BIT, x, y);
                    return false;
                }
                channel[c] = value / 257;
            } else {
                channel[c] = samples[static_cast<size_t>(x) * 4 + c];
            }
        }
        if (channel[3] != 255) {
            error = pixelFault(CUT_PNG_NOT_OPAQUE, x, y);
            return false;
        }
        const int index =
            table.indexOf(channel[0] << 16 | channel[1] << 8 | channel[2], image.palette);
        if (index < 0) {
            error = pixelFault(CUT_PNG_TOO_MANY_COLOURS, x, y);
            return false;
        }
        indices[x] = static_cast<uint8_t>(index);
    }
    return true;
}

} // namespace

namespace {

// Deflate packs at most 1032 bytes into one, so a file of n bytes holds at
// most 1032 n bytes of rows: a header that claims more lies, and is refused
// before anything is allocated for it.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

std::string sizeText(uint64_t bytes) {
    if (bytes < (1 << 20)) {
        return std::to_string(bytes) + " bytes";
    }
    return std::to_string((bytes + (1 << 19)) >> 20) + " MB";
}

// The image's size against the limits, before any row is allocated.
bool checkImageSize(uint32_t width, uint32_t height, uint64_t sampleBits, int64_t fileBytes,
                    const ImageLimits& limits, std::string& error) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    error = coreText(
        [&](char* out, size_t capacity) { return cutPngSizeFault(width, height, out, capacity); });
    if (!error.empty()) {
        return false;
    }
    const uint64_t pixels = uint64_t{width} * height;
    if (pixels > limits.maxPixels) {
        error = size + " is more than the " + std::to_string(limits.maxPixels) +
                " pixels allowed (--max-pixels)";
        return false;
    }
    const uint64_t rowBytes = (uint64_t{width} * sampleBits + 7) / 8;
    if (fileBytes >= 0 &&
        rowBytes * height > static_cast<uint64_t>(fileBytes) * DEFLATE_MAX_RATIO) {
        error = "the file's " + std::to_string(fileBytes) + " bytes cannot hold a " + size +
                " image: it is damaged or cut short";
        return false;
    }
    return true;
}

// The indices of an indexed image against its PLTE and tRNS: an entry made
// transparent cannot be stored (false with error set); indices past the PLTE
// have no colour of their own, black as viewers show them (a warning). One
// pass counts the indices, and only when the PLTE or tRNS leave room for
// either.
bool checkIndices(IndexedImage& image, int plteCount, int bitDepth, const png_byte* alpha,
                  int alphaCount, std::string& error) {
    auto transparent = [&](int index) { return index < alphaCount && alpha[index] != 255; };
    bool anyTransparent = false;
    for (int i = 0; i < alphaCount; ++i) {
        anyTransparent = anyTransparent || transparent(i);
    }
    if (plteCount >= (1 << bitDepth) && !anyTransparent) {
        return true;
    }
    uint64_t counts[256] = {};
    for (uint32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.row(y);
        for (uint32_t x = 0; x < image.width; ++x) {
            ++counts[row[x]];
        }
    }
    // The first pixel, in row order, whose index is one of those wanted.
    auto firstAt = [&](auto wanted) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                if (wanted(image.row(y)[x])) {
                    return std::pair<uint32_t, uint32_t>(x, y);
                }
            }
        }
        return std::pair<uint32_t, uint32_t>(0, 0);
    };
    auto firstWhere = [&](auto wanted) {
        const auto [x, y] = firstAt(wanted);
        return pixelName(x, y);
    };
    for (int i = 0; i < 256; ++i) {
        if (counts[i] && transparent(i)) {
            const auto [x, y] = firstAt(transparent);
            error = pixelFault(CUT_PNG_NOT_OPAQUE, x, y);
            return false;
        }
    }
    uint64_t beyond = 0;
    for (int i = plteCount; i < 256; ++i) {
        beyond += counts[i];
    }
    if (beyond) {
        image.warning = std::to_string(beyond) + " pixels (the first at " +
                        firstWhere([&](int index) { return index >= plteCount; }) +
                        ") use indices beyond the " + std::to_string(plteCount) +
                        " colours of the PNG's palette; they are black";
    }
    return true;
}

uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// Undoes the Sub filter: each byte the sum of the bytes up to it. With
// SSE2, 16 bytes at a time: their running sums in four shifted adds, then
// the sum before them added to all; only that add waits on the block before.
void undoSub(const uint8_t* in, uint32_t width, uint8_t* out) {
    uint32_t x = 0;
    uint8_t left = 0;
#if defined(__SSE2__)
    __m128i before = _mm_setzero_si128(); // the sum so far, in every byte
    for (; x + 16 <= width; x += 16) {
        __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 1));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi8(sums, before);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), sums);
        // Byte 15 into every byte.
        const __m128i high = _mm_unpackhi_epi8(sums, sums);
        before =
            _mm_unpackhi_epi64(_mm_shufflehi_epi16(high, 0xFF), _mm_shufflehi_epi16(high, 0xFF));
    }
    left = x > 0 ? out[x - 1] : 0;
#endif
    for (; x < width; ++x) {
        left = static_cast<uint8_t>(in[x] + left);
        out[x] = left;
    }
}

// Undoes one row's filter: in holds the filtered bytes, out gets the row
// (in itself, or apart from it), above is the row before (null for the
// first). Each byte is read before its own place is written. The pixel to
// the left stays in a register, not read back from what was just stored.
// False on an unknown filter.
bool unfilterRow(uint8_t filter, const uint8_t* in, const uint8_t* above, uint32_t width,
                 uint8_t* out) {
    uint8_t left = 0;
    if (filter == 0 || (filter == 2 && !above)) {
        if (out != in) {
            memcpy(out, in, width);
        }
    } else if (filter == 1 || (filter == 4 && !above)) {
        undoSub(in, width, out);
    } else if (filter == 2) {
        for (uint32_t x = 0; x < width; ++x) {
            out[x] = static_cast<uint8_t>(in[x] + above[x]);
        }
    } else if (filter == 3) {
        for (uint32_t x = 0; x < width; ++x) {
            left = static_cast<uint8_t>(in[x] + ((left + (above ? above[x] : 0)) >> 1));
            out[x] = left;
        }
    } else if (filter == 4) {
        uint8_t upLeft = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t up = above[x];
            left = static_cast<uint8_t>(in[x] + paethPredictor(left, up, upLeft));
            out[x] = left;
            upLeft = up;
        }
    } else {
        return false;
    }
    return true;
}

// Reads count bytes at offset from the source: false when fewer are there.
bool readExactly(const PngSource& source, void* out, size_t count, uint64_t offset) {
    if (offset > source.size || count > source.size - offset) {
        return false;
    }
    if (source.bytes) {
        memcpy(out, source.bytes + offset, count);
        return true;
    }
    return readHostFile(source.fd, out, count, offset) == static_cast<int64_t>(count);
}

// A chunk name is four ASCII letters, as libpng requires of every chunk.
bool isChunkName(const uint8_t type[4]) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t letter = type[i] & static_cast<uint8_t>(~0x20);
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
    }
    return true;
}

// A chunk length above this is not a PNG's (the top bit is reserved).
constexpr uint32_t PNG_MAX_CHUNK = 0x7fffffff;

// Ancillary chunks are checked through a window of this size.
constexpr size_t CHUNK_WINDOW = size_t{1} << 16;

// Image data inflated as it is read comes through a window of this size.
constexpr size_t IMAGE_DATA_WINDOW = size_t{1} << 20;

// Image data up to this size, or up to a fifth of the pixels, is held whole
// for libdeflate, the faster inflater; more is inflated as it is read, so
// that a large image holds little more than its rows.
constexpr uint64_t WHOLE_IMAGE_DATA_BYTES = uint64_t{32} << 20;

bool holdsImageDataWhole(PngInflate inflate, uint64_t compressedSize, uint64_t pixels) {
    return inflate == PNG_INFLATE_BY_SIZE &&
           (compressedSize <= WHOLE_IMAGE_DATA_BYTES || compressedSize <= pixels / 5);
}

// Rows, and image data held whole, of this many bytes or more are mapped
// from the system, so that they go back to it as soon as they are freed (a
// batch's next image never finds the last one's memory still held), in huge
// pages where the system offers them (a page fault for every 4 KiB of a
// large image was a tenth of an encode's time).
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t MAPPED_ROWS = HUGE_PAGE;

// Memory for size bytes of rows or of image data; null when there is none.
std::unique_ptr<uint8_t, RowsMemory> allocateRows(size_t size) {
    if (size < MAPPED_ROWS) {
        return std::unique_ptr<uint8_t, RowsMemory>(static_cast<uint8_t*>(malloc(size)));
    }
    // Room to start on a huge page's boundary.
    const size_t mapped = size + HUGE_PAGE;
    void* memory =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return std::unique_ptr<uint8_t, RowsMemory>(nullptr);
    }
    auto* start = static_cast<uint8_t*>(memory);
    const size_t skip = (HUGE_PAGE - reinterpret_cast<uintptr_t>(start) % HUGE_PAGE) % HUGE_PAGE;
    if (skip != 0) {
        munmap(start, skip);
    }
    uint8_t* const rows = start + skip;
    const size_t kept = mapped - skip;
#if defined(MADV_HUGEPAGE)
    madvise(rows, kept, MADV_HUGEPAGE); // advice only: no huge pages is no error
#endif
    return std::unique_ptr<uint8_t, RowsMemory>(rows, RowsMemory{kept});
}

// The run of IDAT chunks, as the walk over the chunks found it.
struct ImageDataRun {
    uint64_t first; // the first IDAT chunk
    uint64_t end;   // the end of the last
    uint64_t size;  // the data in them
};

// Reads the data of the run's chunks in order, a piece of at most
// pieceSize bytes at a time, each into place(bytes read so far), and hands
// each piece to take; each chunk's CRC is checked at its end. The chunks are
// read again, so checked against what was walked: a file that changed since
// is refused, never read past. False when a chunk is not as walked, a CRC is
// wrong, or take refuses a piece.
template <class Place, class Take>
bool readImageData(const PngSource& source, const ImageDataRun& run, size_t pieceSize, Place place,
                   Take take) {
    uint64_t filled = 0;
    for (uint64_t at = run.first; at < run.end;) {
        uint8_t head[8];
        if (!readExactly(source, head, 8, at) || memcmp(head + 4, "IDAT", 4) != 0) {
            return false;
        }
        const uint32_t length = get32(head);
        if (length > run.size - filled) {
            return false;
        }
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        for (uint32_t done = 0; done < length;) {
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, pieceSize));
            uint8_t* const bytes = place(filled);
            if (!readExactly(source, bytes, piece, at + 8 + done)) {
                return false;
            }
            crc = libdeflate_crc32(crc, bytes, piece);
            if (!take(bytes, piece)) {
                return false;
            }
            done += piece;
            filled += piece;
        }
        uint8_t stored[4];
        if (!readExactly(source, stored, 4, at + 8 + length) || get32(stored) != crc) {
            return false;
        }
        at += 12 + uint64_t{length};
    }
    return filled == run.size;
}

// The image data held whole, then inflated by libdeflate into out (exactly
// outSize bytes).
bool inflateWhole(const PngSource& source, const ImageDataRun& run, uint8_t* out, size_t outSize) {
    const std::unique_ptr<uint8_t, RowsMemory> compressed(
        allocateRows(static_cast<size_t>(run.size)));
    uint8_t* const base = compressed.get();
    if (!base) {
        return false;
    }
    if (!readImageData(
            source, run, SIZE_MAX, [&](uint64_t filled) { return base + filled; },
            [](const uint8_t*, size_t) { return true; })) {
        return false;
    }
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor &&
           libdeflate_zlib_decompress(decompressor.get(), base, static_cast<size_t>(run.size), out,
                                      outSize, nullptr) == LIBDEFLATE_SUCCESS;
}

struct ZlibStream {
    z_stream stream{};
    bool ready = false;
    ~ZlibStream() {
        if (ready) {
            inflateEnd(&stream);
        }
    }
};

// The image data inflated by zlib as it is read, a window at a time, into
// out (exactly outSize bytes). What follows the end of the zlib stream is
// ignored, as libdeflate ignores it.
bool inflateStreamed(const PngSource& source, const ImageDataRun& run, uint8_t* out,
                     size_t outSize) {
    ZlibStream zlib;
    zlib.ready = inflateInit(&zlib.stream) == Z_OK;
    if (!zlib.ready) {
        return false;
    }
    z_stream& z = zlib.stream;
    uint8_t* next = out;
    size_t left = outSize;
    bool ended = false;
    auto take = [&](const uint8_t* bytes, size_t count) {
        z.next_in = const_cast<uint8_t*>(bytes);
        z.avail_in = static_cast<uInt>(count);
        while (!ended && z.avail_in > 0) {
            // avail_out is 32 bits wide: the output is given in slices.
            const auto slice = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
            z.next_out = next;
            z.avail_out = slice;
            const int result = inflate(&z, Z_NO_FLUSH);
            const size_t made = slice - z.avail_out;
            next += made;
            left -= made;
            if (result == Z_STREAM_END) {
                ended = true;
            } else if (result != Z_OK) {
                return false;
            }
        }
        return true;
    };
    const auto windowSize = static_cast<size_t>(std::min<uint64_t>(run.size, IMAGE_DATA_WINDOW));
    std::unique_ptr<uint8_t[]> window(new uint8_t[windowSize]);
    return readImageData(
               source, run, windowSize, [&](uint64_t) { return window.get(); }, take) &&
           ended && left == 0;
}

} // namespace

bool readSimplePng(const PngSource& source, const ImageLimits& limits, IndexedImage& image,
                   int& plteCount, PngInflate inflate) {
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t signature[8];
    if (!readExactly(source, signature, 8, 0) || memcmp(signature, SIGNATURE, 8) != 0) {
        return false;
    }
    // First the chunks in order, each CRC checked through a small window,
    // the image data's only walked over: nothing is held but the window,
    // and the walk stops at IEND whatever follows.
    std::unique_ptr<uint8_t[]> window(new uint8_t[CHUNK_WINDOW]);
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t colourType = 0;
    uint8_t plte[768];
    size_t plteSize = 0;
    uint64_t firstIdat = 0; // where the run of IDAT chunks starts, 0 before it
    uint64_t idatEnd = 0;   // and where it ends
    uint64_t compressedSize = 0;
    bool afterIdat = false; // a chunk other than IDAT came after the run
    std::string ignored;
    for (uint64_t at = 8;;) {
        uint8_t head[8];
        if (!readExactly(source, head, 8, at)) {
            return false;
        }
        const uint32_t length = get32(head);
        const uint8_t* type = head + 4;
        if (length > PNG_MAX_CHUNK || !isChunkName(type) || source.size - at < 12 ||
            length > source.size - at - 12) {
            return false;
        }
        const bool first = at == 8;
        const uint64_t body = at + 8;
        at = body + length + 4;
        if (first != (memcmp(type, "IHDR", 4) == 0)) {
            return false;
        }
        if (memcmp(type, "IDAT", 4) == 0) {
            // IDAT chunks follow one another; their CRCs are checked as
            // their data is read.
            if (afterIdat) {
                return false;
            }
            firstIdat = firstIdat ? firstIdat : body - 8;
            idatEnd = at;
            compressedSize += length;
            continue;
        }
        afterIdat = firstIdat != 0;
        uint32_t crc = libdeflate_crc32(0, type, 4);
        for (uint32_t done = 0; done < length;) {
            const auto piece =
                static_cast<uint32_t>(std::min<uint64_t>(length - done, CHUNK_WINDOW));
            if (!readExactly(source, window.get(), piece, body + done)) {
                return false;
            }
            crc = libdeflate_crc32(crc, window.get(), piece);
            done += piece;
        }
        uint8_t stored[4];
        if (!readExactly(source, stored, 4, body + length) || get32(stored) != crc) {
            return false;
        }
        // A chunk within the window is still whole in it.
        const uint8_t* data = window.get();
        if (first) {
            if (length != 13) {
                return false;
            }
            width = get32(data);
            height = get32(data + 4);
            colourType = data[9];
            if (data[8] != 8 ||
                (colourType != PNG_COLOR_TYPE_PALETTE && colourType != PNG_COLOR_TYPE_GRAY) ||
                data[10] != 0 || data[11] != 0 || data[12] != 0 ||
                !checkImageSize(width, height, 8, static_cast<int64_t>(source.size), limits,
                                ignored)) {
                return false;
            }
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (plteSize || firstIdat || length % 3 != 0 || length > 768 || length == 0) {
                return false;
            }
            memcpy(plte, data, length);
            plteSize = length;
        } else if (memcmp(type, "IEND", 4) == 0) {
            if (length != 0) {
                return false;
            }
            break;
        } else if (memcmp(type, "tRNS", 4) == 0 || !(type[0] & 0x20)) {
            // Transparency needs libpng's checks; an unknown critical chunk,
            // its refusal.
            return false;
        }
    }
    window.reset();
    if ((colourType == PNG_COLOR_TYPE_PALETTE) != (plteSize != 0) || compressedSize == 0) {
        return false;
    }
    // The rows are inflated into one buffer and unfiltered there, in place.
    // With them, the image data whole (libdeflate) or a window of it (zlib),
    // their share of the budget taken before either.
    const size_t stride = size_t{width} + 1;
    const uint64_t inflated = uint64_t{height} * stride;
    const uint64_t pixels = uint64_t{width} * height;
    const bool whole = holdsImageDataWhole(inflate, compressedSize, pixels);
    const uint64_t beside =
        whole ? compressedSize : std::min<uint64_t>(compressedSize, IMAGE_DATA_WINDOW);
    if (!image.memory.take(limits.budget, inflated + beside)) {
        return false;
    }
    std::unique_ptr<uint8_t, RowsMemory> data(allocateRows(inflated));
    const ImageDataRun run{firstIdat, idatEnd, compressedSize};
    if (!data || !(whole ? inflateWhole(source, run, data.get(), inflated)
                         : inflateStreamed(source, run, data.get(), inflated))) {
        image.memory.reset();
        return false;
    }
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* filtered = data.get() + y * stride;
        if (!unfilterRow(filtered[0], filtered + 1, y > 0 ? filtered + 1 - stride : nullptr, width,
                         filtered + 1)) {
            image.memory.reset();
            return false;
        }
    }
    // What stays is the rows.
    image.memory.shrinkTo(inflated);
    image.buffer = std::move(data);
    image.first = image.buffer.get() + 1;
    image.stride = stride;
    image.width = width;
    image.height = height;
    image.palette = {};
    plteCount = plteSize ? static_cast<int>(plteSize / 3) : -1;
    if (!plteSize) {
        setGreyRamp(image.palette);
    }
    for (size_t i = 0; 3 * i < plteSize; ++i) {
        image.palette[i] = {plte[3 * i], plte[3 * i + 1], plte[3 * i + 2], 0};
    }
    return true;
}

bool readPngAsIndexed(const std::string& path, const ImageLimits& limits, IndexedImage& image,
                      std::string& error) {
    try {
        // Opened as every input is (a FIFO or a device refused, never
        // waited on).
        std::string ignored;
        const FileDescriptor input(openInputFile(path, ignored));
        const int64_t size = input.get() < 0 ? -1 : fileSize(input.get());
        int plteCount = -1;
        if (size >= 0 && readSimplePng(PngSource{input.get(), nullptr, static_cast<uint64_t>(size)},
                                       limits, image, plteCount)) {
            return plteCount < 0 || checkIndices(image, plteCount, 8, nullptr, 0, error);
        }
    } catch (const std::bad_alloc&) {
        // libpng's reading needs less memory.
    }
    image.clear();
    const int fd = openInputFile(path, error);
    if (fd < 0) {
        return false;
    }
    const int64_t fileBytes = fileSize(fd);
    FileCloser input{fdopen(fd, "rb")};
    if (!input.file) {
        error = "cannot read: " + systemMessage(errno);
        close(fd);
        return false;
    }
    uint8_t signature[8];
    if (fread(signature, 1, sizeof signature, input.file) != sizeof signature ||
        !isPngSignature(signature, sizeof signature)) {
        error = cutNotPngText();
        return false;
    }
    PngMessage message{};
    ReadStructs structs;
    structs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
    if (structs.png) {
        structs.info = png_create_info_struct(structs.png);
    }
    if (!structs.png || !structs.info) {
        error = "out of memory";
        return false;
    }
    png_structp png = structs.png;
    png_infop info = structs.info;
    setUpPngReading(png);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0, interlace = 0;
    int passes = 1;
    int channels = 1;
    bool hasTransparency = false;
    if (!pngCall(png, [&] {
            png_init_io(png, input.file);
            png_set_sig_bytes(png, sizeof signature);
            png_read_info(png, info);
            png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, &interlace, nullptr,
                         nullptr);
            channels = png_get_channels(png, info);
            hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        })) {
        error = coreText([&](char* out, size_t capacity) {
            return cutUnreadablePngText(message.text, out, capacity);
        });
        return false;
    }
    if (!checkImageSize(width, height, static_cast<uint64_t>(channels) * bitDepth, fileBytes,
                        limits, error)) {
        return false;
    }
    image.width = width;
    image.height = height;
    image.palette = {};

    enum class Kind { indexed, grey, colour } kind;
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        kind = Kind::indexed;
    } else if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8 && !hasTransparency) {
        kind = Kind::grey;
    } else {
        kind = Kind::colour;
    }

    png_colorp plte = nullptr;
    int plteCount = 0;
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (!pngCall(png, [&] {
            if (kind == Kind::indexed) {
                png_set_packing(png);
                png_get_PLTE(png, info, &plte, &plteCount);
                if (hasTransparency) {
                    png_get_tRNS(png, info, &alpha, &alphaCount, nullptr);
                }
            } else if (kind == Kind::grey) {
                if (bitDepth < 8) {
                    png_set_expand_gray_1_2_4_to_8(png);
                }
            } else {
                png_set_expand(png);
                png_set_gray_to_rgb(png);
                png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
            }
            passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
        })) {
        error = coreText([&](char* out, size_t capacity) {
            return cutUnreadablePngText(message.text, out, capacity);
        });
        return false;
    }

    if (kind == Kind::indexed) {
        for (int i = 0; i < plteCount && i < 256; ++i) {
            image.palette[static_cast<size_t>(i)] = {plte[i].red, plte[i].green, plte[i].blue, 0};
        }
    } else if (kind == Kind::grey) {
        setGreyRamp(image.palette);
    }

    const size_t rowBytes = png_get_rowbytes(png, info);
    if (kind != Kind::colour && rowBytes != width) {
        error = "unexpected row layout";
        return false;
    }
    // The indices, and for colour the samples of one row, or of every row
    // when interlacing needs every pass before a row is complete.
    const bool wholeSamples = kind == Kind::colour && passes > 1;
    const uint64_t need = uint64_t{width} * height +
                          (kind == Kind::colour ? rowBytes * (wholeSamples ? height : 1) : 0);
    if (!image.memory.take(limits.budget, need)) {
        error = std::to_string(width) + " x " + std::to_string(height) + " needs " +
                sizeText(need) + ", more than the " + sizeText(limits.budget->total()) +
                " allowed (--max-memory)";
        return false;
    }
    // The rows' pages are the system's zeros until decoded into, so that a
    // file whose data stops early costs only what it held.
    image.buffer =
        std::unique_ptr<uint8_t, RowsMemory>(static_cast<uint8_t*>(calloc(height, width)));
    if (!image.buffer) {
        error = "out of memory";
        return false;
    }
    image.first = image.buffer.get();
    image.stride = width;
    auto rowAt = [&](uint32_t y) { return image.row(y); };

    if (kind != Kind::colour) {
        // Indices or grey levels, one byte each: straight into place.
        if (!pngCall(png, [&] {
                if (passes > 1) {
                    std::vector<png_bytep> rows(height);
                    for (uint32_t y = 0; y < height; ++y) {
                        rows[y] = rowAt(y);
                    }
                    png_read_image(png, rows.data());
                } else {
                    for (uint32_t y = 0; y < height; ++y) {
                        png_read_row(png, rowAt(y), nullptr);
                    }
                }
                png_read_end(png, nullptr);
            })) {
            error = std::string("cannot decode: ") + message.text;
            return false;
        }
        if (kind == Kind::indexed) {
            return checkIndices(image, plteCount, bitDepth, alpha, alphaCount, error);
        }
        return true;
    }

    const bool sixteen = bitDepth == 16;
    ColourTable table;
    std::vector<uint8_t> samples(wholeSamples ? rowBytes * height : rowBytes);
    if (wholeSamples) {
        std::vector<png_bytep> rows(height);
        for (uint32_t y = 0; y < height; ++y) {
            rows[y] = samples.data() + rowBytes * y;
        }
        if (!pngCall(png, [&] { png_read_image(png, rows.data()); })) {
            error = std::string("cannot decode: ") + message.text;
            return false;
        }
    }
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = wholeSamples ? samples.data() + rowBytes * y : samples.data();
        if (!wholeSamples && !pngCall(png, [&] { png_read_row(png, row, nullptr); })) {
            error = std::string("cannot decode: ") + message.text;
            return false;
        }
        if (!indexRgbaRow(row, sixteen, width, y, rowAt(y), table, image, error)) {
            return false;
        }
    }
    if (!pngCall(png, [&] { png_read_end(png, nullptr); })) {
        error = std::string("cannot decode: ") + message.text;
        return false;
    }
    return true;
}
