#include "png_io.h"

#include "filter_host.h"
#include "format/cut_format.h"
#include "input_file.h"
#include "output_file.h"

#include <algorithm>
#include <errno.h>
#include <libdeflate.h>
#include <memory>
#include <new>
#include <png.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// A greyscale image's palette: index i is the grey of level i.
void setGreyRamp(std::array<PaletteEntry, 256>& palette) {
    for (size_t i = 0; i < palette.size(); ++i) {
        const auto level = static_cast<uint8_t>(i);
        palette[i] = {level, level, level, 0};
    }
}

// libpng reports errors by longjmp. Each call into it goes through
// pngCall, whose frame holds the jump buffer and nothing to destroy, so the
// jump never skips a destructor.
struct PngMessage {
    char text[200];
};

void onPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngMessage*>(png_get_error_ptr(png));
    snprintf(sink->text, sizeof sink->text, "%s", message ? message : "libpng error");
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

template <class Body> bool pngCall(png_structp png, Body&& body) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    body();
    return true;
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
                if (value % 257 != 0) {
                    error = "pixel " + pixelName(x, y) +
                            " has a 16-bit sample that 8 bits cannot hold exactly";
                    return false;
                }
                channel[c] = value / 257;
            } else {
                channel[c] = samples[static_cast<size_t>(x) * 4 + c];
            }
        }
        if (channel[3] != 255) {
            error = "pixel " + pixelName(x, y) + " is not fully opaque (a CUT file has no alpha)";
            return false;
        }
        const int index =
            table.indexOf(channel[0] << 16 | channel[1] << 8 | channel[2], image.palette);
        if (index < 0) {
            error = "more than 256 colours (the 257th at pixel " + pixelName(x, y) + ")";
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
    if (!isSavableSize(width, height)) {
        error = size + " is larger than a CUT file holds (" + std::to_string(CUT_MAX_SAVE_WIDTH) +
                " x " + std::to_string(CUT_MAX_HEIGHT) + ")";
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
    auto firstWhere = [&](auto wanted) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                if (wanted(image.rows[y][x])) {
                    return pixelName(x, y);
                }
            }
        }
        return std::string();
    };
    for (int i = 0; i < 256; ++i) {
        if (counts[i] && transparent(i)) {
            error = "pixel " + firstWhere(transparent) +
                    " is not fully opaque (a CUT file has no alpha)";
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

// The Paeth filter's predictor: of the pixels left, above and above-left,
// the one nearest to left + above - above-left.
uint8_t paethPredictor(int left, int above, int aboveLeft) {
    const int estimate = left + above - aboveLeft;
    const int toLeft = abs(estimate - left);
    const int toAbove = abs(estimate - above);
    const int toAboveLeft = abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) {
        return static_cast<uint8_t>(left);
    }
    return static_cast<uint8_t>(toAbove <= toAboveLeft ? above : aboveLeft);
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
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        error = "not a PNG file";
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
        error = std::string("not a readable PNG: ") + message.text;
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
        error = std::string("not a readable PNG: ") + message.text;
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

// ---------------------------------------------------------------------------
// Writing

namespace {

// The row filters tried on a whole image (average seldom wins on indices).
enum RowFilter : uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_PAETH = 4 };
constexpr RowFilter TRIED_FILTERS[] = {FILTER_NONE, FILTER_SUB, FILTER_UP, FILTER_PAETH};

// Filters row (width bytes) into out, given the row above it (null for the
// first). Goes from the right, so that out may be row itself.
void filterRow(RowFilter filter, const uint8_t* row, const uint8_t* above, uint32_t width,
               uint8_t* out) {
    for (uint32_t x = width; x-- > 0;) {
        const int left = x > 0 ? row[x - 1] : 0;
        const int up = above ? above[x] : 0;
        const int upLeft = above && x > 0 ? above[x - 1] : 0;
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

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// The filter whose rows compress smallest on a sample of the image: up to
// four bands of eight rows spread over it. rows holds each row behind its
// filter byte.
RowFilter chooseFilter(libdeflate_compressor* compressor, const std::vector<uint8_t>& rows,
                       uint32_t width, uint32_t height) {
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

} // namespace

struct PngWriterState {
    FILE* file = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int level = PNG_LEVEL_DEFAULT;
    uint32_t rowsGiven = 0;
    // Kept whole: each row behind its filter byte.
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
                      int level, std::string& error) {
    state_ = new PngWriterState;
    state_->file = file;
    state_->width = width;
    state_->height = height;
    state_->level = level;
    for (int i = 0; i < 256; ++i) {
        state_->colours[i] = {palette[i].red, palette[i].green, palette[i].blue};
    }
    const uint64_t bytes = uint64_t{height} * (uint64_t{width} + 1);
    if (bytes <= PNG_BUFFER_BUDGET) {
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
    const Compressor compressor(libdeflate_alloc_compressor(st.level));
    if (!compressor) {
        error = "out of memory";
        return false;
    }
    // Filtered in place from the last row up, each row from its right end,
    // so that every filter still sees the rows and bytes it predicts from.
    const RowFilter filter = chooseFilter(compressor.get(), st.rows, st.width, st.height);
    const size_t stride = size_t{st.width} + 1;
    for (uint32_t y = st.height; y-- > 0;) {
        uint8_t* row = st.rows.data() + y * stride;
        row[0] = filter;
        if (filter != FILTER_NONE) {
            filterRow(filter, row + 1, y > 0 ? row + 1 - stride : nullptr, st.width, row + 1);
        }
    }
    std::vector<uint8_t> packed;
    try {
        packed.resize(libdeflate_zlib_compress_bound(compressor.get(), st.rows.size()));
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    const size_t packedSize = libdeflate_zlib_compress(
        compressor.get(), st.rows.data(), st.rows.size(), packed.data(), packed.size());
    std::vector<uint8_t>().swap(st.rows);

    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13];
    put32(header, st.width);
    put32(header + 4, st.height);
    header[8] = 8; // bits per index
    header[9] = PNG_COLOR_TYPE_PALETTE;
    header[10] = 0; // deflate
    header[11] = 0; // the five row filters
    header[12] = 0; // not interlaced
    uint8_t colours[3 * 256];
    for (int i = 0; i < 256; ++i) {
        colours[3 * i] = st.colours[i].red;
        colours[3 * i + 1] = st.colours[i].green;
        colours[3 * i + 2] = st.colours[i].blue;
    }
    bool written = packedSize != 0 &&
                   fwrite(SIGNATURE, 1, sizeof SIGNATURE, st.file) == sizeof SIGNATURE &&
                   writeChunk(st.file, "IHDR", header, sizeof header) &&
                   writeChunk(st.file, "PLTE", colours, sizeof colours);
    for (size_t at = 0; written && at < packedSize; at += IDAT_CHUNK) {
        written = writeChunk(st.file, "IDAT", packed.data() + at,
                             packedSize - at < IDAT_CHUNK ? packedSize - at : IDAT_CHUNK);
    }
    written = written && writeChunk(st.file, "IEND", nullptr, 0);
    if (!written) {
        error = "cannot write the PNG: " + systemMessage(errno);
        return false;
    }
    return true;
}
