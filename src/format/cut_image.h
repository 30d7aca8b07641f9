/* SPDX-License-Identifier: MIT */
// Whole CUT images over bytes in memory: a file decoded into rows, rows
// encoded into a file, the converter's single-byte rewrite of a file's rows,
// and the choice between names that differ only in ASCII letter case. Pure
// like the rest of the format core: the caller owns every buffer.
//
// Every host that reads a CUT file without the filter (the web page, the
// Python extension, the desktop plugins, the converter's own rewrites) walks
// the records here; none keeps a record loop of its own.
#pragma once

#include "format/cut_check.h"
#include "format/cut_format.h"

#include <stddef.h>
#include <stdint.h>

// How a decode ended.
enum CutDecodeEnd : uint8_t {
    CUT_DECODE_COMPLETE = 0, // every row the header promises was delivered
    CUT_DECODE_NO_IMAGE,     // fewer than 6 bytes, or a header that describes no image
    CUT_DECODE_BAD_ROW,      // a record missing, empty, cut short or not unpacking; the
                             // rows before it were delivered
    CUT_DECODE_STOPPED,      // the row sink asked to stop
};

struct CutDecodeResult {
    CutHeader header;     // as read; zero when the file is shorter than a header
    CutDecodeEnd end;     // how the decode ended
    uint32_t rows;        // rows delivered, top row first
    CutFault fault;       // why it ended early (NO_IMAGE, BAD_ROW), as the checker names it
    uint64_t faultOffset; // the byte of the file at fault
    uint64_t imageEnd;    // offset just past the last record delivered (or the header)
};

// Receives the rows in order. line holds width bytes: the line as the
// filter's load delivers it, carried from row to row, so that a row that
// unpacks to fewer pixels than the width keeps the end of the row above it
// (the first row, zeros). Returns false to stop the decode.
struct CutRowSink {
    void* context;
    bool (*row)(void* context, uint32_t y, const uint8_t* line, uint16_t width);
};

// The header of a file of size bytes; true when it describes an image (as
// parseCutHeader) and the file holds the 6 bytes.
bool readCutImageHeader(const uint8_t* file, size_t size, CutHeader* header);

// Decodes the rows of a file of size bytes into sink, stopping at the first
// bad record. line is scratch of at least the header's width bytes (read the
// header first with readCutImageHeader); the decode clears it.
CutDecodeResult decodeCutRows(const uint8_t* file, size_t size, uint8_t* line, CutRowSink sink);

// Decodes the rows into pixels: row y at pixels + y * stride, width bytes
// each (stride at least the width). pixelsSize bounds what is written: a
// buffer too small for every row of the header delivers the rows that fit,
// then ends CUT_DECODE_STOPPED. Rows after the last delivered keep what
// they held, but for the row at fault, which may hold part of its unpacking.
CutDecodeResult decodeCutImage(const uint8_t* file, size_t size, uint8_t* pixels, size_t stride,
                               size_t pixelsSize);

// How the encoder closes each packed row.
enum CutRowClosing : uint8_t {
    CUT_CLOSE_AS_PACKED = 0, // the bytes packRow gives, as the filter's save writes them
    CUT_CLOSE_SINGLE,        // a row ending 00 00 closed by the single byte instead, which
                             // every reader of CUT reads (see singleByteEndingLength)
};

// The largest file encodeCutImage writes for a width x height image: the
// header and every record at its longest (maxPackedLength).
uint64_t maxCutFileSize(uint32_t width, uint32_t height);

// The largest record of a row of width pixels: its length word and the
// longest packed row.
inline uint32_t maxCutRecordSize(uint32_t width) {
    return CUT_LENGTH_SIZE + maxPackedLength(width);
}

// Encodes one row of width pixels (1 to CUT_MAX_SAVE_WIDTH) as a record, its
// length word then its packed row, into record (capacity bytes, at least
// maxCutRecordSize(width) + 1). Returns the record's size, 0 when the width
// cannot be saved or the record does not fit.
uint32_t encodeCutRecord(const uint8_t* pixels, uint32_t width, CutRowClosing closing,
                         uint8_t* record, size_t capacity);

enum CutEncodeStatus : uint8_t {
    CUT_ENCODE_OK = 0,
    CUT_ENCODE_BAD_SIZE, // the size cannot be saved (isSavableSize)
    CUT_ENCODE_NO_ROOM,  // the file would not fit the output's capacity
};

struct CutEncodeResult {
    CutEncodeStatus status;
    uint64_t size; // bytes written to the output
};

// Encodes a width x height image (row y at pixels + y * stride) as a whole
// CUT file into out (capacity bytes; maxCutFileSize(width, height) + 1 is
// always enough).
CutEncodeResult encodeCutImage(const uint8_t* pixels, size_t stride, uint32_t width,
                               uint32_t height, CutRowClosing closing, uint8_t* out,
                               uint64_t capacity);

// Rewrites a well-formed CUT file in place so that every row closes with the
// single byte (CUT_CLOSE_SINGLE); the pixels stay the same. Records only get
// shorter, so the walk reads each before writing over it. Returns the new
// size, 0 when the file is not well formed (nothing has been changed then:
// the walk checks every record before it writes).
size_t closeCutRowsWithSingleByte(uint8_t* file, size_t size);

// Where a streaming rewrite puts its bytes, in order: write(context,
// bytes, count) takes them all or returns false.
struct CutByteSink {
    void* context;
    bool (*write)(void* context, const uint8_t* bytes, size_t count);
};

// The same rewrite for a file read in order from source, written in order
// to sink: the header, then every record closed by the single byte (bytes
// after the image are not copied). Each record is read before its rewrite
// is written, and the rewrite is never longer, so source and sink may be
// one file, the sink writing behind the source. scratch holds 65535 bytes.
// False when a record is missing, cut short or does not unpack, or the sink
// fails; the sink may have taken part of the file by then.
bool copyCutRowsWithSingleByte(CutByteSource source, uint8_t* scratch, CutByteSink sink);

// Of count names, the index of the one a case-insensitive lookup of wanted
// reads: the names equal to wanted in ASCII letter case only, the lowest in
// byte order (strcmp) among them; -1 when none is. Names that differ in any
// other byte never match. A host lists the folder; the choice is this one.
int chooseCaseVariant(const char* wanted, const char* const* names, size_t count);

// c in ASCII lower case: A-Z become a-z, every other byte stays.
inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal ignoring ASCII letter case (A-Z and a-z only).
bool equalIgnoringAsciiCase(const char* a, const char* b);
