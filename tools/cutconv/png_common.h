/* SPDX-License-Identifier: MIT */
// What the PNG reader and writer share: libpng's error handling and set-up,
// and the Paeth predictor.
#pragma once

#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

namespace png_common {

// libpng reports errors by longjmp. Each call into it goes through
// pngCall, whose frame holds the jump buffer and nothing to destroy, so the
// jump never skips a destructor.
struct PngMessage {
    char text[200];
};

inline void onPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngMessage*>(png_get_error_ptr(png));
    snprintf(sink->text, sizeof sink->text, "%s", message ? message : "libpng error");
    png_longjmp(png, 1);
}

inline void onPngWarning(png_structp, png_const_charp) {}

template <class Body> bool pngCall(png_structp png, Body&& body) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    body();
    return true;
}

// libpng set up for the converter's reading: images up to the largest CUT
// (libpng's own default stops at a million pixels), and the ancillary
// chunks other than tRNS skipped with their CRC checked, never held: they
// say nothing about indices, and libpng would allocate whatever length one
// claims before reading it.
inline void setUpPngReading(png_structp png) {
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

// The Paeth filter's predictor: of the pixels left, above and above-left,
// the one nearest to left + above - above-left.
inline uint8_t paethPredictor(int left, int above, int aboveLeft) {
    const int estimate = left + above - aboveLeft;
    const int toLeft = abs(estimate - left);
    const int toAbove = abs(estimate - above);
    const int toAboveLeft = abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) {
        return static_cast<uint8_t>(left);
    }
    return static_cast<uint8_t>(toAbove <= toAboveLeft ? above : aboveLeft);
}

} // namespace png_common
