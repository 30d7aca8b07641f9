// SPDX-License-Identifier: MIT
#include "png_write.h"

#include "cores.h"
#include "parallel_deflate.h"
#include "png_common.h"
#include "system_errors.h"

#include <atomic>
#include <libdeflate.h>
#include <memory>
#include <png.h>
#include <stdint.h>
#include <string.h>
#include <vector>

using namespace png_common;

// ---------------------------------------------------------------------------
// Writing

namespace {

// The row filters tried on a whole image (average seldom wins on indices).
enum RowFilter : uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_PAETH = 4 };
constexpr RowFilter TRIED_FILTERS[] = {FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_PAETH};

// Filters row (width bytes, pixelBytes to a pixel) into out, given the row
// above it (null for the first); each byte is predicted from the same byte
// of the pixel to its left and above. Goes from the right, so that out may be
// row itself.
void filterRow(RowFilter filter, const uint8_t* row, const uint8_t* above, size_t width,
               uint8_t* out, size_t pixelBytes = 1) {
    for (size_t x = width; x-- > 0;) {
        const int left = x >= pixelBytes ? row[x - pixelBytes] : 0;
        const int up = above ? above[x] : 0;
        const int upLeft = above && x >= pixelBytes ? above[x - pixelBytes] : 0;
        int predicted = 0;
        if (filter == FILTER_SUB) {
            predicted = left;
        } else if (filter == FILTER_UP) {
            predicted = up;
        } else if (filter == FILTER_PAETH) {
            predicted = paethPredictor(left, up, upLeft);
        }
        out[x] = static_cast<uint8_t>(row[x] - predicted);
    }
}

// Below this many pixels, the sample is compressed at the fastest level: it
// is a large part of a small image (four filters tried on 32 of its rows),
// and a small part of a large one, which keeps its own level.
constexpr uint64_t SAMPLE_AT_OWN_LEVEL_PIXELS = uint64_t{1} << 20;
constexpr int SAMPLE_FAST_LEVEL = 1;

// The filter whose rows compress smallest on a sample of the image: up to
// four bands of eight rows spread over it. rows holds each row behind its
// filter byte.
RowFilter chooseFilter(libdeflate_compressor* own, const std::vector<uint8_t>& rows, uint32_t width,
                       uint32_t height) {
    libdeflate_compressor* const fast = uint64_t{width} * height < SAMPLE_AT_OWN_LEVEL_PIXELS
                                            ? threadCompressor(SAMPLE_FAST_LEVEL)
                                            : nullptr;
    libdeflate_compressor* const compressor = fast ? fast : own;
    const size_t stride = size_t{width} + 1;
    constexpr uint32_t BANDS = 4;
    constexpr uint32_t BAND_ROWS = 8;
    std::vector<uint32_t> sampled;
    for (uint32_t band = 0; band < BANDS; ++band) {
        const uint32_t first = static_cast<uint32_t>(uint64_t{height} * band / BANDS);
        for (uint32_t y = first; y < first + BAND_ROWS && y < height; ++y) {
            if (sampled.empty() || sampled.back() < y) {
                sampled.push_back(y);
            }
        }
    }
    std::vector<uint8_t> sample(sampled.size() * stride);
    std::vector<uint8_t> packed(libdeflate_zlib_compress_bound(compressor, sample.size()));
    RowFilter best = FILTER_NONE;
    size_t bestSize = SIZE_MAX;
    for (const RowFilter filter : TRIED_FILTERS) {
        for (size_t i = 0; i < sampled.size(); ++i) {
            const uint32_t y = sampled[i];
            uint8_t* out = sample.data() + i * stride;
            out[0] = filter;
            filterRow(filter, rows.data() + y * stride + 1,
                      y > 0 ? rows.data() + (y - 1) * stride + 1 : nullptr, width, out + 1);
        }
        const size_t size = libdeflate_zlib_compress(compressor, sample.data(), sample.size(),
                                                     packed.data(), packed.size());
        if (size != 0 && size < bestSize) {
            best = filter;
            bestSize = size;
        }
    }
    return best;
}

void put32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// One chunk: length, type, data, CRC of type and data.
bool writeChunk(FILE* file, const char type[4], const uint8_t* data, size_t size) {
    uint8_t head[8];
    put32(head, static_cast<uint32_t>(size));
    memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size != 0) {
        // (A null buffer would restart the checksum.)
        crc = libdeflate_crc32(crc, data, size);
    }
    uint8_t tail[4];
    put32(tail, crc);
    return fwrite(head, 1, sizeof head, file) == sizeof head &&
           (size == 0 || fwrite(data, 1, size, file) == size) &&
           fwrite(tail, 1, sizeof tail, file) == sizeof tail;
}

// IDAT chunks of at most this much, as most writers keep them.
constexpr size_t IDAT_CHUNK = size_t{1} << 20;

// The whole file of an image whose rows are compressed in packed (a zlib
// stream): the signature, IHDR, the palette when there is one (PLTE),
// the data in IDAT chunks, IEND.
bool writePngChunks(FILE* file, uint32_t width, uint32_t height, uint8_t colourType,
                    const uint8_t* palette, size_t paletteSize, const std::vector<uint8_t>& packed,
                    std::string& error) {
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13];
    put32(header, width);
    put32(header + 4, height);
    header[8] = 8; // bits per sample
    header[9] = colourType;
    header[10] = 0; // deflate
    header[11] = 0; // the five row filters
    header[12] = 0; // not interlaced
    const size_t packedSize = packed.size();
    bool written = packedSize != 0 &&
                   fwrite(SIGNATURE, 1, sizeof SIGNATURE, file) == sizeof SIGNATURE &&
                   writeChunk(file, "IHDR", header, sizeof header) &&
                   (palette == nullptr || writeChunk(file, "PLTE", palette, paletteSize));
    for (size_t at = 0; written && at < packedSize; at += IDAT_CHUNK) {
        written = writeChunk(file, "IDAT", packed.data() + at,
                             packedSize - at < IDAT_CHUNK ? packedSize - at : IDAT_CHUNK);
    }
    written = written && writeChunk(file, "IEND", nullptr, 0);
    if (!written) {
        error = "cannot write the PNG: " + systemMessage(errno);
        return false;
    }
    return true;
}

} // namespace

namespace {

// 0 until set: the processors, asked when first needed.
std::atomic<unsigned> deflateThreads{0};

} // namespace

void setPngDeflateThreads(unsigned threads) {
    deflateThreads = threads == 0 ? 1 : threads;
}

unsigned pngDeflateThreads() {
    unsigned threads = deflateThreads;
    if (threads == 0) {
        threads = availableCores();
        deflateThreads = threads;
    }
    return threads;
}

struct PngWriterState {
    FILE* file = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int level = PNG_LEVEL_DEFAULT;
    uint32_t rowsGiven = 0;
    // Kept whole: the budget's share for the rows and their compressed form
    // (declared first, so that it is given back after them), and each row
    // behind its filter byte.
    MemoryHold memory;
    std::vector<uint8_t> rows;
    png_color colours[256];
    // Streamed: libpng's.
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMessage message{};
};

PngWriter::~PngWriter() {
    if (state_) {
        if (state_->png) {
            png_destroy_write_struct(&state_->png, &state_->info);
        }
        delete state_;
    }
}

bool PngWriter::start(FILE* file, uint32_t width, uint32_t height, const PaletteEntry palette[256],
                      int level, std::string& error, MemoryBudget* budget) {
    state_ = new PngWriterState;
    state_->file = file;
    state_->width = width;
    state_->height = height;
    state_->level = level;
    for (int i = 0; i < 256; ++i) {
        state_->colours[i] = {palette[i].red, palette[i].green, palette[i].blue};
    }
    const uint64_t bytes = uint64_t{height} * (uint64_t{width} + 1);
    // The rows, the compressed pieces and the stream they are joined into,
    // each at most a little larger than the rows.
    if (bytes <= PNG_BUFFER_BUDGET && state_->memory.take(budget, 3 * bytes + 4096)) {
        try {
            state_->rows.resize(static_cast<size_t>(bytes));
        } catch (const std::bad_alloc&) {
            error = "out of memory";
            return false;
        }
        return true;
    }
    state_->png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_->message, onPngError, onPngWarning);
    if (state_->png) {
        state_->info = png_create_info_struct(state_->png);
    }
    if (!state_->png || !state_->info) {
        error = "out of memory";
        return false;
    }
    png_structp png = state_->png;
    png_infop info = state_->info;
    if (!pngCall(png, [&] {
            png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
            png_init_io(png, file);
            png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_set_PLTE(png, info, state_->colours, 256);
            png_set_compression_level(png, level < 9 ? level : 9);
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
            png_write_info(png, info);
        })) {
        error = std::string("cannot write the PNG: ") + state_->message.text;
        return false;
    }
    return true;
}

bool PngWriter::writeRow(const uint8_t* row, std::string& error) {
    if (state_->png) {
        png_structp png = state_->png;
        if (!pngCall(png, [&] { png_write_row(png, row); })) {
            error = std::string("cannot write the PNG: ") + state_->message.text;
            return false;
        }
        return true;
    }
    if (state_->rowsGiven == state_->height) {
        error = "more rows than the image has";
        return false;
    }
    const size_t stride = size_t{state_->width} + 1;
    memcpy(state_->rows.data() + state_->rowsGiven * stride + 1, row, state_->width);
    ++state_->rowsGiven;
    return true;
}

bool PngWriter::finish(std::string& error) {
    if (state_->png) {
        png_structp png = state_->png;
        if (!pngCall(png, [&] { png_write_end(png, nullptr); })) {
            error = std::string("cannot write the PNG: ") + state_->message.text;
            return false;
        }
        return true;
    }
    PngWriterState& st = *state_;
    if (st.rowsGiven != st.height) {
        error = "fewer rows than the image has";
        return false;
    }
    libdeflate_compressor* const compressor = threadCompressor(st.level);
    if (!compressor) {
        error = "out of memory";
        return false;
    }
    // Filtered in place from the last row up, each row from its right end,
    // so that every filter still sees the rows and bytes it predicts from.
    const RowFilter filter = chooseFilter(compressor, st.rows, st.width, st.height);
    const size_t stride = size_t{st.width} + 1;
    for (uint32_t y = st.height; y-- > 0;) {
        uint8_t* row = st.rows.data() + y * stride;
        row[0] = filter;
        if (filter != FILTER_NONE) {
            filterRow(filter, row + 1, y > 0 ? row + 1 - stride : nullptr, st.width, row + 1);
        }
    }
    std::vector<uint8_t> packed;
    if (!zlibCompressParallel(st.rows.data(), st.rows.size(), st.level, pngDeflateThreads(),
                              packed)) {
        error = "out of memory";
        return false;
    }
    std::vector<uint8_t>().swap(st.rows);

    uint8_t colours[3 * 256];
    for (int i = 0; i < 256; ++i) {
        colours[3 * i] = st.colours[i].red;
        colours[3 * i + 1] = st.colours[i].green;
        colours[3 * i + 2] = st.colours[i].blue;
    }
    return writePngChunks(st.file, st.width, st.height, PNG_COLOR_TYPE_PALETTE, colours,
                          sizeof colours, packed, error);
}

bool writeRgbPng(FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height, int level,
                 std::string& error) {
    // Each row filtered Sub, each byte less the same channel's to its left:
    // the pixels of a scaled-down image are close to their neighbours, and
    // the fastest levels then pack about as small as the slower ones did the
    // unfiltered rows.
    const size_t rowBytes = size_t{width} * 3;
    std::vector<uint8_t> rows((rowBytes + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.data() + y * (rowBytes + 1);
        row[0] = FILTER_SUB;
        filterRow(FILTER_SUB, pixels + y * rowBytes, nullptr, rowBytes, row + 1, 3);
    }
    libdeflate_compressor* const compressor = threadCompressor(level);
    if (!compressor) {
        error = "out of memory";
        return false;
    }
    std::vector<uint8_t> packed(libdeflate_zlib_compress_bound(compressor, rows.size()));
    packed.resize(libdeflate_zlib_compress(compressor, rows.data(), rows.size(), packed.data(),
                                           packed.size()));
    return writePngChunks(file, width, height, PNG_COLOR_TYPE_RGB, nullptr, 0, packed, error);
}
