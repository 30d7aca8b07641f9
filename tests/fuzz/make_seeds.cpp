// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets: rows packed by the project's
// own encoder, CUT files in the project's layout with their palette files,
// and image paths. Usage: make_seeds <corpus directory>; it fills
// <corpus directory>/<target>/ with one file per seed.
#include "format/cut_format.h"
#include "format/palette_format.h"

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

Bytes packed(const Bytes& pixels) {
    Bytes out(maxPackedLength(static_cast<uint32_t>(pixels.size())) + 1);
    uint16_t length = 0;
    packRow(static_cast<uint32_t>(pixels.size()), pixels.data(), out.data(),
            static_cast<uint32_t>(out.size()), &length);
    out.resize(length);
    return out;
}

// Rows that reach each kind of group: runs, literals, both, cut at 126,
// the trailing rules, one pixel and none.
std::vector<Bytes> sampleRows() {
    std::vector<Bytes> rows;
    rows.push_back({});
    rows.push_back({7});
    rows.push_back({5, 5, 6});
    rows.push_back({1, 2, 2, 3, 4, 4, 4, 4, 9});
    rows.push_back(Bytes(130, 7));
    Bytes alternating;
    for (int i = 0; i < 129; ++i) {
        alternating.push_back(static_cast<uint8_t>(i % 2));
    }
    rows.push_back(alternating);
    Bytes mixed;
    for (int i = 0; i < 200; ++i) {
        mixed.push_back(static_cast<uint8_t>(i < 60 ? i : i < 140 ? 0x33 : i * 7));
    }
    rows.push_back(mixed);
    // Runs and literals of a few pixels in no fixed order, as a photograph's
    // rows have: long enough for the decoder's wide stores.
    Bytes photo;
    uint32_t state = 12345;
    uint8_t value = 0;
    while (photo.size() < 700) {
        state = state * 1103515245u + 12345u;
        const uint32_t pick = state >> 16;
        const size_t count = 1 + pick % 9;
        for (size_t i = 0; i < count; ++i) {
            value = static_cast<uint8_t>(value + (pick & 0x100 ? 0 : 1 + i));
            photo.push_back(value);
        }
        value = static_cast<uint8_t>(value + 3);
    }
    rows.push_back(photo);
    return rows;
}

// A palette file in the layout the writer uses: entry i is (i, 255 - i, i / 2).
Bytes paletteFile(size_t size) {
    Bytes file(PAL_FILE_SIZE, 0);
    file[0] = 'A';
    file[1] = 'H';
    file[2] = PAL_FORMAT_CODE & 0xFF;
    file[6] = PAL_FILE_KIND;
    for (int word = 0; word < 4; ++word) {
        file[12 + 2 * word] = PAL_LIMIT_WORD;
    }
    size_t at = PAL_HEADER_SIZE;
    forEachPaletteSlot(
        [&](int index) {
            file[at] = static_cast<uint8_t>(index);
            file[at + 2] = static_cast<uint8_t>(255 - index);
            file[at + 4] = static_cast<uint8_t>(index / 2);
            at += PAL_ENTRY_SIZE;
        },
        [&] { ++at; });
    file.resize(size);
    return file;
}

Bytes cutFile(uint16_t width, const std::vector<Bytes>& rows) {
    Bytes file;
    put16(file, width);
    put16(file, static_cast<uint32_t>(rows.size()));
    put16(file, 0);
    for (const Bytes& row : rows) {
        Bytes pixels = row;
        pixels.resize(width, 0);
        const Bytes p = packed(pixels);
        put16(file, static_cast<uint32_t>(p.size()));
        file.insert(file.end(), p.begin(), p.end());
    }
    return file;
}

bool save(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(dir);
    FILE* file = fopen((dir / name).c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written =
        bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    bool ok = true;
    const std::vector<Bytes> rows = sampleRows();

    // decoder: line length, fill byte, packed row. Each row at its own width,
    // and one a pixel too narrow for it.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes p = packed(rows[i]);
        Bytes fits;
        put16(fits, static_cast<uint32_t>(rows[i].size()));
        fits.push_back(0xCC);
        ok &= save(root / "decoder", "row" + std::to_string(i), concat({fits, p}));
        if (!rows[i].empty()) {
            Bytes narrow;
            put16(narrow, static_cast<uint32_t>(rows[i].size() - 1));
            narrow.push_back(0xCC);
            ok &= save(root / "decoder", "narrow" + std::to_string(i), concat({narrow, p}));
        }
    }
    // Empty groups and the other closing byte, which the encoder never makes.
    ok &= save(root / "decoder", "empty-groups", {8, 0, 0xCC, 0x00, 0x80, 0x05, 0x83, 0x09, 0x80});

    // round_trip: high width bits, size selector, high size bits, pixels.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Bytes control = {0, 0, static_cast<uint8_t>(i * 37), 0, 0};
        ok &= save(root / "round_trip", "row" + std::to_string(i), concat({control, rows[i]}));
    }
    ok &= save(root / "round_trip", "wide", concat({{1, 0, 0xFF, 0xFF, 1}, rows[3]}));

    // read_path: palette length (top bit: no palette file), stop row, info
    // handle offset, palette bytes, CUT file.
    const Bytes image = cutFile(9, {rows[1], rows[3], rows[2], {}});
    const Bytes wide = cutFile(200, {rows[6], rows[5], rows[4]});
    const Bytes fullPalette = paletteFile(PAL_FILE_SIZE);
    Bytes control;
    put16(control, PAL_FILE_SIZE);
    control.push_back(0);
    control.push_back(0);
    ok &= save(root / "read_path", "with-palette", concat({control, fullPalette, image}));
    ok &= save(root / "read_path", "no-palette", concat({{0, 0x80, 0, 3}, wide}));
    ok &= save(root / "read_path", "stops-at-row-2",
               concat({{0x30, 0x06, 2, 6}, paletteFile(1584), wide}));
    ok &= save(root / "read_path", "header-only-palette",
               concat({{40, 0, 0, 0}, paletteFile(40), image}));

    // image_decode: control byte, CUT file. Rows of every kind, one that
    // ends early, a row too wide for the image, a missing record; rows apart
    // by a stride, a buffer short of its last row.
    ok &= save(root / "image_decode", "rows", concat({{0}, image}));
    ok &= save(root / "image_decode", "wide-stride", concat({{3}, wide}));
    ok &= save(root / "image_decode", "short-buffer", concat({{0x08}, wide}));
    ok &= save(root / "image_decode", "two-rows", concat({{0x10}, wide}));
    Bytes photoLike;
    for (uint32_t x = 0; x < 300; ++x) {
        photoLike.push_back(static_cast<uint8_t>(x % 7 < 3 ? x / 7 : x * 13));
    }
    // Four rows, then one a pixel too wide and a good one after it.
    Bytes batches = cutFile(300, {photoLike, photoLike, rows[6], photoLike});
    batches[2] = 6;
    for (const Bytes& row : {Bytes(301, 4), photoLike}) {
        const Bytes p = packed(row);
        put16(batches, static_cast<uint32_t>(p.size()));
        batches.insert(batches.end(), p.begin(), p.end());
    }
    ok &= save(root / "image_decode", "batches", concat({{0}, batches}));
    // Rows of long runs (a packed byte for 16 pixels or more), one with a
    // literal among them, and one a pixel too wide last.
    Bytes runs;
    Bytes runsAndLiteral;
    for (uint32_t x = 0; x < 1000; ++x) {
        runs.push_back(static_cast<uint8_t>(x / 110 * 37));
        runsAndLiteral.push_back(static_cast<uint8_t>(x / 130 * 53 + (x % 300 < 5 ? x : 0)));
    }
    Bytes longRuns = cutFile(1000, {runs, runsAndLiteral, runs});
    longRuns[2] = 4;
    const Bytes tooWide = packed(Bytes(1001, 6));
    put16(longRuns, static_cast<uint32_t>(tooWide.size()));
    longRuns.insert(longRuns.end(), tooWide.begin(), tooWide.end());
    ok &= save(root / "image_decode", "long-runs", concat({{0}, longRuns}));
    ok &= save(root / "image_decode", "long-runs-stride", concat({{5}, longRuns}));

    // palette: mode 0 with a palette file; mode 1 with start bytes and a path.
    ok &= save(root / "palette", "full", concat({{0}, fullPalette}));
    ok &= save(root / "palette", "no-padding", concat({{0}, paletteFile(1584)}));
    ok &= save(root / "palette", "dos-path", concat({{1, 0}, text("C:\\PICTS\\LOGO.CUT")}));
    ok &= save(root / "palette", "unix-path", concat({{1, 0}, text("/home/pics/a.b.cut")}));
    Bytes shiftJisStarts;
    for (int b = 0x81; b <= 0x9F; ++b) {
        shiftJisStarts.push_back(static_cast<uint8_t>(b));
    }
    for (int b = 0xE0; b <= 0xFC; ++b) {
        shiftJisStarts.push_back(static_cast<uint8_t>(b));
    }
    Bytes mode = {1, static_cast<uint8_t>(shiftJisStarts.size())};
    ok &= save(root / "palette", "double-byte",
               concat({mode, shiftJisStarts, {'a', '.', 'b', 0x95, 0x5C, 'c'}}));
    ok &= save(root / "palette", "long-base",
               concat({mode, shiftJisStarts, text("D:\\dir\\"), Bytes(250, 0x95), text(".cut")}));
    if (!ok) {
        fprintf(stderr, "could not write the corpus under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
