/* SPDX-License-Identifier: MIT */
// The CUT file layout and the row codec, over bytes in memory: no files, no
// allocation, no kernel. The filter, the converter and the web page share it.
//
// A CUT file is a 6-byte header (width, height, reserved 0; little-endian
// 16-bit words) followed by one record per row: a 16-bit length, then that
// many bytes of packed row. A packed row is a sequence of groups closed by a
// byte 0x00 or 0x80:
//   0x81-0xFF v    run: (c & 0x7F) copies of v
//   0x80 v         empty run: v is skipped
//   0x01-0x7F ...  literal: the c bytes that follow
//   0x00           empty literal
#pragma once

#include <stdint.h>

#define CUT_HEADER_SIZE 6
#define CUT_LENGTH_SIZE 2
#define CUT_BITS_PER_PIXEL 8

// Largest image a save accepts: every row of up to CUT_MAX_SAVE_WIDTH pixels
// packs into a record of at most 65535 bytes, and the header holds 16-bit
// sizes.
#define CUT_MAX_SAVE_WIDTH 65017
#define CUT_MAX_HEIGHT 65535

// packRow's own statuses: the row was packed, or the packed row and its
// closing zero would not fit in packedSize bytes.
#define PACK_OK 0
#define PACK_ERR_NO_ROOM (-2)

struct CutHeader {
    uint16_t width;
    uint16_t height;
    uint16_t reserved;
};

inline uint16_t readWord16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline void writeWord16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

// True for a record's length word that can hold a packed row: at least 1,
// its closing byte. A record of length 0 ends every reading of the file.
inline bool isRecordLength(uint16_t length) {
    return length != 0;
}

// Reads the header from its 6 bytes. True when it describes an image: width
// and height at least 1, reserved 0.
bool parseCutHeader(const uint8_t bytes[CUT_HEADER_SIZE], CutHeader* header);

// The header of a width x height image.
void writeCutHeader(uint8_t bytes[CUT_HEADER_SIZE], uint16_t width, uint16_t height);

// True when a width x height bitmap can be saved as a CUT file that loads
// back: 1 to CUT_MAX_SAVE_WIDTH by 1 to CUT_MAX_HEIGHT.
bool isSavableSize(int64_t width, int64_t height);

// The unpacked image's size as the host counts it: every row a whole number of
// 32-bit words. At most 65536 * 65535, which fits 32 bits.
uint32_t imageBytes(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

// Unpacks one packed row of length bytes into line. Returns 1 when the row is
// well formed and fits lineLength bytes, 0 otherwise. Never reads outside
// packed[0, length) nor writes at or beyond line[lineLength]; bytes of the line
// past the row's end keep what they held.
int unpackRow(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength);

// Packs the low 16 bits of width pixels into packed. Clears the first
// packedSize bytes (low 16 bits) of packed, writes the packed row and reports
// its length. Returns PACK_OK, or PACK_ERR_NO_ROOM with *outLength 0 when the
// row and the zero byte after it do not fit; nothing is written outside the
// first packedSize bytes either way.
int32_t packRow(uint32_t width, const uint8_t* pixels, uint8_t* packed, uint32_t packedSize,
                uint16_t* outLength);

// The longest packed row of n pixels: n + 2 + (n - 2) / 126 for n >= 2,
// 3 for one pixel, 2 for none.
inline uint32_t maxPackedLength(uint32_t n) {
    return n >= 2 ? n + 2 + (n - 2) / 126 : n + 2;
}

// The packed-row buffer a save uses for rows of width pixels (1 to
// CUT_MAX_SAVE_WIDTH): 3 * width + 1 while that fits 16 bits, above it the
// longest packed row and one byte more.
uint16_t packedBufferSize(uint32_t width);
