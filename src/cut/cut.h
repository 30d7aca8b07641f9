// The CUT file layout and the row codec.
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

#include "cutflt/host.h"

#include <stdint.h>

#define CUT_HEADER_SIZE 6
#define CUT_BITS_PER_PIXEL 8

// packRow's own status when the packed row and its closing zero would not fit
// in packedSize bytes.
#define PACK_ERR_NO_ROOM (-2)

struct CutHeader {
    uint16_t width;
    uint16_t height;
    uint16_t reserved;
};

// Tests the header at the start of the file and, when walkRows is non-zero,
// walks every row record by its length without reading the packed rows.
// Returns 1 to accept, 0 to refuse. Leaves the handle where it stopped.
int probeCutFile(KrnHandle handle, CutHeader* header, int walkRows);

// Unpacks one packed row of length bytes into line. Returns 1 when the row is
// well formed and fits lineLength bytes, 0 otherwise. Never reads outside
// packed[0, length) nor writes at or beyond line[lineLength]; bytes of the line
// past the row's end keep what they held.
int unpackRow(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength);

// Packs the low 16 bits of width pixels into packed. Clears the first
// packedSize bytes (low 16 bits) of packed, writes the packed row and reports
// its length. Returns FLT_OK, or PACK_ERR_NO_ROOM with *outLength 0 when the
// row and the zero byte after it do not fit; nothing is written outside the
// first packedSize bytes either way.
int32_t packRow(uint32_t width, const uint8_t* pixels, uint8_t* packed, uint32_t packedSize,
                uint16_t* outLength);

// The longest packed row of n pixels: n + 2 + (n - 2) / 126 for n >= 2,
// 3 for one pixel, 2 for none.
inline uint32_t maxPackedLength(uint32_t n) {
    return n >= 2 ? n + 2 + (n - 2) / 126 : n + 2;
}
