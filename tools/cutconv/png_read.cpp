#include "png_read.h"

#include "core_text.h"
#include "filter_host.h"
#include "format/cut_format.h"
#include "format/messages.h"
#include "input_file.h"
#include "output_file.h"
#include "png_common.h"

#include <algorithm>
#include <errno.h>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <png.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unordered_map>

using namespace png_common;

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
    for (const std::vector<uint8_t>& row : image.rows) {
        for (const uint8_t index : row) {
            ++counts[index];
        }
    }
    // The first pixel, in row order, whose index is one of those wanted.
    auto firstAt = [&](auto wanted) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                if (wanted(image.rows[y][x])) {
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

// The common PNGs (8-bit indexed or greyscale, not interlaced, without
// transparency) read without libpng, whose inflater is the slow part: the
// chunks walked and each CRC checked here, the image data inflated whole by
// libdeflate, the row filters undone here. Anything else, and anything this
// reading does not accept (a limit included), goes to libpng, which says what
// is wrong: true only when the image is read.

uint32_t get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// Undoes one row's filter: in holds the filtered bytes, out gets the row,
// above is the row before (null for the first). The pixel to the left stays
// in a register, not read back from what was just stored. False on an
// unknown filter.
bool unfilterRow(uint8_t filter, const uint8_t* in, const uint8_t* above, uint32_t width,
                 uint8_t* out) {
    uint8_t left = 0;
    if (filter == 0 || (filter == 2 && !above)) {
        memcpy(out, in, width);
    } else if (filter == 1 || (filter == 4 && !above)) {
        for (uint32_t x = 0; x < width; ++x) {
            left = static_cast<uint8_t>(in[x] + left);
            out[x] = left;
        }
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

// plteCount: the PLTE's entries, or -1 for a greyscale image.
bool readSimplePng(const std::string& path, const ImageLimits& limits, IndexedImage& image,
                   int& plteCount) {
    // Opened as every input is (a FIFO or a device refused, never waited
    // on); not zeroed first, since every byte is read into.
    std::string ignored;
    const FileDescriptor input(openInputFile(path, ignored));
    const int64_t size = input.get() < 0 ? -1 : fileSize(input.get());
    if (size < 8 || size > int64_t{UINT32_MAX}) {
        return false;
    }
    const auto fileSize = static_cast<size_t>(size);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[fileSize]);
    if (readAt(input.get(), bytes.get(), fileSize, 0) != static_cast<long>(fileSize)) {
        return false;
    }
    uint8_t* const file = bytes.get();
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (memcmp(file, SIGNATURE, 8) != 0) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t colourType = 0;
    const uint8_t* plte = nullptr;
    size_t plteSize = 0;
    // The image data of every IDAT chunk, moved together in place: from the
    // first chunk's data on, over the chunk framing already read.
    uint8_t* compressed = nullptr;
    size_t compressedSize = 0;
    bool ended = false;
    for (size_t at = 8; !ended;) {
        if (fileSize - at < 12) {
            return false;
        }
        const uint32_t length = get32(file + at);
        if (length > fileSize - at - 12) {
            return false;
        }
        uint8_t* type = file + at + 4;
        uint8_t* body = type + 4;
        if (libdeflate_crc32(libdeflate_crc32(0, type, 4), body, length) != get32(body + length)) {
            return false;
        }
        const bool first = at == 8;
        at += 12 + size_t{length};
        if (first != (memcmp(type, "IHDR", 4) == 0)) {
            return false;
        }
        if (first) {
            width = get32(body);
            height = get32(body + 4);
            colourType = body[9];
            if (length != 13 || body[8] != 8 ||
                (colourType != PNG_COLOR_TYPE_PALETTE && colourType != PNG_COLOR_TYPE_GRAY) ||
                body[10] != 0 || body[11] != 0 || body[12] != 0 ||
                !checkImageSize(width, height, 8, static_cast<int64_t>(fileSize), limits,
                                ignored)) {
                return false;
            }
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (plte || compressed || length % 3 != 0 || length > 768 || length == 0) {
                return false;
            }
            plte = body;
            plteSize = length;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (!compressed) {
                compressed = body;
            }
            memmove(compressed + compressedSize, body, length);
            compressedSize += length;
        } else if (memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (memcmp(type, "tRNS", 4) == 0 || !(type[0] & 0x20)) {
            // Transparency needs libpng's checks; an unknown critical chunk,
            // its refusal.
            return false;
        }
    }
    if ((colourType == PNG_COLOR_TYPE_PALETTE) != (plte != nullptr) || compressedSize == 0) {
        return false;
    }
    // The rows, and the image data inflated whole before its filters are undone.
    const size_t stride = size_t{width} + 1;
    const uint64_t inflated = uint64_t{height} * stride;
    if (!image.memory.take(limits.budget, uint64_t{width} * height + inflated)) {
        return false;
    }
    const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    std::unique_ptr<uint8_t[]> data(new uint8_t[static_cast<size_t>(inflated)]);
    if (!decompressor ||
        libdeflate_zlib_decompress(decompressor.get(), compressed, compressedSize, data.get(),
                                   static_cast<size_t>(inflated), nullptr) != LIBDEFLATE_SUCCESS) {
        image.memory.reset();
        return false;
    }
    image.rows.assign(height, {});
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t>& row = image.rows[y];
        row.resize(width);
        const uint8_t* filtered = data.get() + y * stride;
        if (!unfilterRow(filtered[0], filtered + 1, y > 0 ? image.rows[y - 1].data() : nullptr,
                         width, row.data())) {
            image.rows.clear();
            image.memory.reset();
            return false;
        }
    }
    image.width = width;
    image.height = height;
    image.palette = {};
    plteCount = plte ? static_cast<int>(plteSize / 3) : -1;
    if (!plte) {
        setGreyRamp(image.palette);
    }
    for (size_t i = 0; plte && 3 * i < plteSize; ++i) {
        image.palette[i] = {plte[3 * i], plte[3 * i + 1], plte[3 * i + 2], 0};
    }
    return true;
}

} // namespace

bool readPngAsIndexed(const std::string& path, const ImageLimits& limits, IndexedImage& image,
                      std::string& error) {
    try {
        int plteCount = -1;
        if (readSimplePng(path, limits, image, plteCount)) {
            return plteCount < 0 || checkIndices(image, plteCount, 8, nullptr, 0, error);
        }
    } catch (const std::bad_alloc&) {
        // libpng's reading needs less memory.
    }
    image.rows.clear();
    image.memory.reset();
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
    // Images up to the largest CUT; libpng's own default stops at a million.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);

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
    // Rows are made as they are decoded, so that a file whose data stops
    // early costs only what it held.
    image.rows.assign(height, {});
    auto rowAt = [&](uint32_t y) {
        std::vector<uint8_t>& row = image.rows[y];
        if (row.empty()) {
            row.assign(width, 0);
        }
        return row.data();
    };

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
