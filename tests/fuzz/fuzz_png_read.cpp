// SPDX-License-Identifier: MIT
// The converter's fast PNG reader on arbitrary bytes, against libpng: an
// image both take has the same size, indices and palette; whatever libpng
// refuses, the fast reader refuses too. The fast reader may refuse more (it
// leaves those files to libpng).
#include "fuzz_support.h"
#include "png_common.h"
#include "png_read.h"

#include <png.h>
#include <string.h>

#include <vector>

namespace {

// Above this many pixels libpng is not asked to decode (its rows alone
// would outgrow the run's memory limit); the fast reader gets the same
// ceiling, so it must refuse them.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 22;

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t at;
};

void readFromMemory(png_structp png, png_bytep out, size_t count) {
    auto* cursor = static_cast<Cursor*>(png_get_io_ptr(png));
    if (count > cursor->size - cursor->at) {
        png_error(png, "read past the end");
    }
    memcpy(out, cursor->data + cursor->at, count);
    cursor->at += count;
}

// What libpng makes of the bytes, set up as the converter sets it up, read
// as a plain host of it would read an 8-bit image.
struct Reference {
    bool read = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
    bool transparency = false;
    std::vector<png_color> palette;
    std::vector<uint8_t> pixels;
};

Reference readWithLibpng(const uint8_t* data, size_t size) {
    Reference ref;
    png_common::PngMessage message{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message,
                                             png_common::onPngError, png_common::onPngWarning);
    FUZZ_CHECK(png != nullptr);
    png_infop info = png_create_info_struct(png);
    FUZZ_CHECK(info != nullptr);
    Cursor cursor{data, size, 0};
    png_uint_32 width = 0, height = 0;
    bool small = false;
    bool read = png_common::pngCall(png, [&] {
        png_set_read_fn(png, &cursor, readFromMemory);
        png_common::setUpPngReading(png);
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &ref.bitDepth, &ref.colourType, &ref.interlace,
                     nullptr, nullptr);
        ref.transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        small = uint64_t{width} * height <= MAX_PIXELS;
    });
    ref.width = width;
    ref.height = height;
    const bool simple =
        ref.bitDepth == 8 && ref.interlace == PNG_INTERLACE_NONE &&
        (ref.colourType == PNG_COLOR_TYPE_PALETTE || ref.colourType == PNG_COLOR_TYPE_GRAY);
    if (read && small && simple) {
        ref.pixels.resize(uint64_t{width} * height);
        read = png_common::pngCall(png, [&] {
            png_colorp colours = nullptr;
            int count = 0;
            if (png_get_PLTE(png, info, &colours, &count) == PNG_INFO_PLTE) {
                ref.palette.assign(colours, colours + count);
            }
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, ref.pixels.data() + size_t{y} * width, nullptr);
            }
            png_read_end(png, nullptr);
        });
        ref.read = read;
    }
    // Otherwise ref.read stays false: refused, or of a kind (or a size) the
    // fast reader must leave to libpng.
    png_destroy_read_struct(&png, &info, nullptr);
    return ref;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImageLimits limits;
    limits.maxPixels = MAX_PIXELS;
    IndexedImage image;
    int plteCount = 0;
    const bool fast = readSimplePng(PngSource{-1, data, size}, limits, image, plteCount);
    const Reference ref = readWithLibpng(data, size);
    if (!fast) {
        return 0;
    }
    // Taken by the fast reader: libpng takes it, as the same image.
    FUZZ_CHECK(ref.read);
    FUZZ_CHECK(!ref.transparency);
    FUZZ_CHECK(image.width == ref.width && image.height == ref.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        FUZZ_CHECK(memcmp(image.row(y), ref.pixels.data() + size_t{y} * image.width, image.width) ==
                   0);
    }
    // Inflated as read (zlib), the same image as held whole (libdeflate).
    IndexedImage streamed;
    int streamedCount = 0;
    FUZZ_CHECK(readSimplePng(PngSource{-1, data, size}, limits, streamed, streamedCount,
                             PNG_INFLATE_STREAMED));
    FUZZ_CHECK(streamed.width == image.width && streamed.height == image.height &&
               streamedCount == plteCount);
    for (uint32_t y = 0; y < image.height; ++y) {
        FUZZ_CHECK(memcmp(streamed.row(y), image.row(y), image.width) == 0);
    }
    if (ref.colourType == PNG_COLOR_TYPE_GRAY) {
        FUZZ_CHECK(plteCount == -1);
        for (int i = 0; i < 256; ++i) {
            FUZZ_CHECK(image.palette[i].red == i && image.palette[i].green == i &&
                       image.palette[i].blue == i);
        }
    } else {
        FUZZ_CHECK(plteCount == static_cast<int>(ref.palette.size()));
        for (size_t i = 0; i < 256; ++i) {
            const png_color colour = i < ref.palette.size() ? ref.palette[i] : png_color{0, 0, 0};
            FUZZ_CHECK(image.palette[i].red == colour.red &&
                       image.palette[i].green == colour.green &&
                       image.palette[i].blue == colour.blue);
        }
    }
    return 0;
}
